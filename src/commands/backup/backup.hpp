#pragma once
// Backup export and restore.
#include <filesystem>
#include <string>

#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

// Writes "quorvel-backup-{seconds}.vault" into dest_dir (with "-2", "-3", ... before ".vault" when
// that name is taken: an existing file is never replaced); returns the archive's path.
Result<std::string> export_backup(AppState& state, const std::string& dest_dir, const std::string& password);
// Replaces the vault's key, database and documents with the archive's.
Status import_backup(AppState& state, const std::string& archive_path, const std::string& password);

// Finishes or rolls back a restore that was interrupted while it swapped the vault's files, so the
// data folder holds one whole vault, old or new; also removes the private folder of an export that
// was cut short. Called at start-up before the key is read.
Status recover_interrupted_restore(const std::filesystem::path& data_dir);

}  // namespace quorvel::commands
