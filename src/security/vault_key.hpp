#pragma once
// The vault's data-encryption key (DEK), sealed in ".keystore" under a machine-bound KEK.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::security {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr const char* kKeystoreFileName = ".keystore";
inline constexpr const char* kDeviceSeedFileName = "device_seed";

// Argon2id (v0x13, 64 MiB, 3 passes, 1 lane, 32-byte output) over `secret` with `salt`.
// Nothing when the derivation refuses its input (a salt shorter than 8 bytes).
std::optional<SecureBytes> derive_argon2id(std::span<const std::uint8_t> secret,
                                           std::span<const std::uint8_t> salt);

// The seed of the vault in the data folder (see device_seed.hpp): the seed file's; where the file
// does not hold a seed and a keystore exists, the seed that opens the keystore (which then becomes
// the file's); where there is no keystore yet, the seed of a first keystore, made when missing.
Result<SecureText> vault_seed(const std::filesystem::path& data_dir);

// This machine's KEK for the vault in the data folder, under `salt`. Fails, naming the file, where
// the vault's seed cannot be established; a seed is never made while a keystore exists.
Result<SecureBytes> derive_hardware_kek(std::span<const std::uint8_t, kSaltSize> salt,
                                        const std::filesystem::path& data_dir);

// The DEK from ".keystore" in the data folder, creating both when there is no keystore yet. An
// existing keystore is never replaced.
Result<SecureBytes> initialize_master_key(const std::filesystem::path& data_dir);

// The DEK from the existing ".keystore"; never creates one ("Failed to read keystore: ..." when
// there is none).
Result<SecureBytes> open_master_key(const std::filesystem::path& data_dir);

}  // namespace quorvel::security
