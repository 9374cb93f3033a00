#pragma once
// One-time conversion of the older, unencrypted store that sits beside the data folder.
#include <filesystem>

#include "security/blob.hpp"
#include "support/result.hpp"

namespace quorvel::db {

inline constexpr const char* kLegacyFolderName = "com.dembrasol.document_manager";

// The older store's folder for this data folder, when the data folder has a parent.
std::filesystem::path legacy_store_folder(const std::filesystem::path& data_dir);

// Copies the older database into a new encrypted one keyed with the DEK's passphrase and seals
// every regular file directly inside the older "documents" folder into the vault's "documents"
// folder. The older store is only read. The new database appears at `database_path` only when
// everything has been converted, so a conversion that fails part-way runs again on the next start.
Status convert_legacy_store(const std::filesystem::path& legacy_folder, const std::filesystem::path& data_dir,
                            const std::filesystem::path& database_path, security::KeyView dek);

}  // namespace quorvel::db
