#pragma once
// The part of an export after its key-migration record is made: the archive written from the vault
// into the destination folder.
#include <filesystem>
#include <string>

#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// Writes the archive with `migration` as its "migration.json"; returns the archive's path. Call
// with backup_mutex() held. `cores` is the machine the compression is sized for (0: this one).
// A vault of more files and folders than a restore takes (kMaxEntries entries in all) is refused
// before anything is written: "This vault holds ... ".
Result<std::filesystem::path> write_export_archive(AppState& state, const std::string& dest_dir,
                                                   const std::string& migration, unsigned cores = 0);

}  // namespace quorvel::commands::backup
