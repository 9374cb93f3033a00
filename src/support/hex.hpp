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

}  // namespace quorvel
