#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/secure_bytes.hpp"

namespace quorvel {

// Lowercase hexadecimal text of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Decodes hexadecimal text (either case); nothing for an odd length or a non-hex character.
std::optional<SecureBytes> from_hex(std::string_view text);
// Value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// The bytes of the text with each %XX escape decoded. An escape that is cut short or holds a
// non-hex character stays as it is; the result may be any bytes, NUL and non-UTF-8 included.
std::string percent_decode(std::string_view text);

}  // namespace quorvel
