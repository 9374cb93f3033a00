/*
 * Walks a byte string one UTF-8 sequence at a time. Both public functions share the same step,
 * `sequence_at`, which tells how many bytes to move on and whether they were valid; it is at least
 * 1, so the loops end on every input. The check stops at the first bad sequence, while the lossy
 * decoder puts in a replacement character and goes on.
 */
#include "support/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or the length of the maximal invalid prefix there
// (at least 1) with `valid` false. Follows the well-formed byte sequences table of Unicode.
std::size_t sequence_at(std::string_view s, std::size_t pos, bool& valid) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Narrower limits apply to the second byte alone: E0 80 would be an overlong form, ED A0 a
  // surrogate, F4 90 a value above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    std::size_t i = pos + len;
    if (i >= s.size()) {
      valid = false;
      return len;
    }
    std::uint8_t b = byte(i);
    std::uint8_t min = k == 0 ? lo : std::uint8_t{0x80};
    std::uint8_t max = k == 0 ? hi : std::uint8_t{0xBF};
    // The byte that does not fit is left out of the length and starts the next sequence: E2 82 41
    // gives an invalid length of 2, then a valid `A`.
    if (b < min || b > max) {
      valid = false;
      return len;
    }
    ++len;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool valid = false;
    pos += sequence_at(bytes, pos, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: one invalid byte grows to three in the output.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool valid = false;
    std::size_t len = sequence_at(bytes, pos, valid);
    if (valid) {
      out.append(bytes.substr(pos, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += len;
  }
  return out;
}

}  // namespace quorvel
