#pragma once
// The checking half of a restore: everything in the archive is read and verified, and the restored
// vault is laid out in the staging folder, before any live file of the vault changes.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

// Reads the archive into "<data_dir>/.restore-staging": ".keystore" sealed for this machine,
// "documents.db" (opened with the archive's key, its page paths pointed into this data folder; an
// empty vault database when the archive has none) and "documents/". Returns the archive's DEK. On
// failure the staging folder is removed and the failure text is the restore's.
Result<SecureBytes> stage_backup(const std::filesystem::path& data_dir, const std::filesystem::path& archive,
                                 std::string_view password);

}  // namespace quorvel::commands::backup
