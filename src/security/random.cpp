/*
 * Fills a buffer from OpenSSL's generator and aborts on failure, so callers need no error path for
 * missing randomness.
 */
#include "security/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::security {

SecureBytes random_bytes(std::size_t count) {
  SecureBytes out(count);
  if (count != 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    std::fputs("Random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace quorvel::security
