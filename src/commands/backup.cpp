/*
 * Export and restore fail at once with a fixed message, while recovery reports success without
 * looking at the path it gets.
 */
#include "commands/backup.hpp"

namespace quorvel::commands {

Result<std::string> export_backup(AppState&, const std::string&, const std::string&) {
  return fail("Backup export is not available yet");
}

Status import_backup(AppState&, const std::string&, const std::string&) {
  return fail("Backup restore is not available yet");
}

Status recover_interrupted_restore(const std::filesystem::path&) { return {}; }

}  // namespace quorvel::commands
