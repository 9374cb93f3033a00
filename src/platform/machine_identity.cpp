/*
 * Joins the two machine facts into one message and returns its HMAC-MD5 as hexadecimal text,
 * keeping no state, so equal facts give equal identifiers.
 */
#include "platform/machine_identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/hex.hpp"

namespace quorvel::platform {

std::string machine_identifier_of(std::string_view machine_uuid, std::string_view cpu_vendor) {
  std::string message;
  message.reserve(machine_uuid.size() + cpu_vendor.size());
  // A different order or a separator would change the digest, and so the identifier of the same
  // computer.
  message.append(machine_uuid).append(cpu_vendor);
  static constexpr unsigned char kEmptyKey[1] = {0};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_md5(), kEmptyKey, 0, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           digest, &length) == nullptr) {
    // MD5 is part of every OpenSSL 3 default provider; without it nothing here can work.
    std::abort();
  }
  // The buffer fits the largest digest; MD5 sets length to 16, so just those bytes become the 32
  // characters.
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace quorvel::platform
