#pragma once
// A restored database names its page images by absolute paths in the exporting machine's data
// folder; these functions make them lead into this machine's data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// A path outside this data folder's "documents" gets this data folder in place of the exporting
// data folder, the part before that folder's own "/documents/". Which "/documents/" that is, when
// the path holds several, the restored files tell: the first whose remainder names a file or folder
// under `restored_root` (the folder holding the restored "documents"); the last one when none
// does. Any other path is returned as it is.
std::string relocate_page_path(std::string_view path, const std::filesystem::path& data_dir,
                               const std::filesystem::path& restored_root);

// Rewrites every documents.file_path (a JSON array of paths, or one plain path in rows converted
// from the older store) whose paths lie elsewhere. Fails with the database's message.
Status relocate_page_paths(db::Connection& db, const std::filesystem::path& data_dir,
                           const std::filesystem::path& restored_root);

}  // namespace quorvel::commands::backup
