#pragma once
// Buffers for key material and decrypted content: every allocation they release is overwritten
// with zeros over its whole capacity first, including the old block when a vector grows.
//
// A buffer sized without a value (`SecureBytes(n)`, `resize(n)`) is NOT zero-filled: these buffers
// are written whole right after they are made (decrypted page images, random bytes, derived keys),
// and a zero fill first would be one more pass over every page image opened. Give a value
// (`SecureBytes(n, 0)`) when the bytes must start as zeros.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // Default-initialises: no zero fill for a buffer sized without a value (see above).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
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
