#include "support/secure_bytes.hpp"

#include <string.h>

#include <atomic>

namespace quorvel {

// A zero fill that the compiler may not drop, whatever it proves about the buffer's later use.
// The C library's explicit_bzero runs at the speed of its memset, which matters for decrypted page
// images of several megabytes; OpenSSL's cleanse goes through them a word at a time.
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
