#pragma once
// Buffers for key material and decrypted content: every allocation they release is overwritten
// with zeros over its whole capacity first, including the old block when a vector grows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

void secure_wipe(void* data, std::size_t size);

#if defined(QUORVEL_TEST_HOOKS)
// Test builds only: lets a test look at every block the wiping allocator releases, right after it
// was wiped and before it goes back to the heap. Nothing (nullptr) stops the observation.
using ReleaseObserver = void (*)(const void* data, std::size_t size);
void set_release_observer(ReleaseObserver observer);
void observe_release(const void* data, std::size_t size);
#endif

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT(implicit)

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    secure_wipe(p, n * sizeof(T));
#if defined(QUORVEL_TEST_HOOKS)
    observe_release(p, n * sizeof(T));
#endif
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using Bytes = std::vector<std::uint8_t>;
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Secret text (device seed, the KEK input text). A vector, not a string, so that no short-string
// buffer escapes the wiping allocator.
using SecureText = std::vector<char, WipingAllocator<char>>;

inline SecureBytes secure_copy(std::span<const std::uint8_t> bytes) {
  return SecureBytes(bytes.begin(), bytes.end());
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(const SecureText& text) { return {text.data(), text.size()}; }

}  // namespace quorvel
