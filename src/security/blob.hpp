#pragma once
// Sealed blobs: 12-byte random nonce, AES-256-GCM ciphertext, 16-byte tag, no associated data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::security {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kBlobOverhead = kNonceSize + kTagSize;

using KeyView = std::span<const std::uint8_t, kKeySize>;

Bytes encrypt_aesgcm(KeyView key, std::span<const std::uint8_t> plaintext);
std::optional<SecureBytes> decrypt_aesgcm(KeyView key, std::span<const std::uint8_t> blob);

Status encrypt_file_resource(KeyView key, const std::filesystem::path& source,
                             const std::filesystem::path& destination);
std::optional<SecureBytes> decrypt_file_resource(KeyView key, const std::filesystem::path& path);

}  // namespace quorvel::security
