#include "support/secure_bytes.hpp"

#include <openssl/crypto.h>

#include <atomic>

namespace quorvel {

// OpenSSL's cleanse is a zero fill that the compiler may not drop, whatever it proves about the
// buffer's later use.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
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
