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

// The largest page file the program stores or serves. A page is held whole in memory to be sealed
// and again to be shown, so the bound must fit in memory; a file beyond it is refused, not read.
inline constexpr std::uint64_t kMaxPageFileSize = std::uint64_t{1} << 30;

using KeyView = std::span<const std::uint8_t, kKeySize>;

Bytes encrypt_aesgcm(KeyView key, std::span<const std::uint8_t> plaintext);
std::optional<SecureBytes> decrypt_aesgcm(KeyView key, std::span<const std::uint8_t> blob);

Status encrypt_file_resource(KeyView key, const std::filesystem::path& source,
                             const std::filesystem::path& destination);
// Opens the regular file at the path (not a link, not a FIFO or a device, at most kMaxPageFileSize
// bytes) and decrypts it; nothing on any failure.
std::optional<SecureBytes> decrypt_file_resource(KeyView key, const std::filesystem::path& path);

}  // namespace quorvel::security
