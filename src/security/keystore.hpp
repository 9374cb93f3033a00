#pragma once
// ".keystore": the KEK salt (16 bytes) followed by the DEK sealed under the KEK (60 bytes).
#include <filesystem>
#include <span>

#include "security/blob.hpp"
#include "support/result.hpp"

namespace quorvel::security {

inline constexpr std::size_t kKeystoreSize = 76;

// A fresh salt, this computer's KEK under it, and the DEK sealed under that KEK: the 76 bytes of a
// keystore for `dek`. Fails where the vault's seed cannot be established (see derive_hardware_kek).
Result<Bytes> seal_keystore(KeyView dek, const std::filesystem::path& data_dir);

// Writes the keystore content into the data folder (creating the folder when missing) through a
// temporary file and a rename, readable by the user only. The failure text is the system's.
Status write_keystore(const std::filesystem::path& data_dir, std::span<const std::uint8_t> content);

}  // namespace quorvel::security
