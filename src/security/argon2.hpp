#pragma once
// The two Argon2id implementations behind derive_argon2id. Both use the vault's parameters
// (v0x13, 64 MiB, 3 passes, 1 lane, 32-byte output) and give identical bytes for the same input.
#include <cstdint>
#include <optional>
#include <span>

#include "support/secure_bytes.hpp"

namespace quorvel::security {

inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2MemoryKiB = 65536;
inline constexpr std::size_t kDerivedKeySize = 32;

// libsodium: picks SIMD code at run time; takes only 16-byte salts.
std::optional<SecureBytes> argon2id_sodium(std::span<const std::uint8_t> secret,
                                           std::span<const std::uint8_t> salt);
// libargon2's portable build: any salt of 8 bytes or more.
std::optional<SecureBytes> argon2id_portable(std::span<const std::uint8_t> secret,
                                             std::span<const std::uint8_t> salt);

}  // namespace quorvel::security
