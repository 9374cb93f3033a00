#include "support/secure_bytes.hpp"

#include <string.h>

#include <atomic>

namespace quorvel {

// explicit_bzero is a zero fill the compiler may not drop, like OPENSSL_cleanse, but through the C
// library's vector memset: OpenSSL's loop stores eight bytes at a time, about four times slower
// on a page image.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

#if defined(QUORVEL_TEST_HOOKS)
namespace {
std::atomic<ReleaseObserver> release_observer{nullptr};
}

void set_release_observer(ReleaseObserver observer) { release_observer.store(observer); }

void observe_release(const void* data, std::size_t size) {
  if (ReleaseObserver observer = release_observer.load()) observer(data, size);
}
#endif

}  // namespace quorvel
