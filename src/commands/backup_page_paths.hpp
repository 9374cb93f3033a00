#pragma once
// A restored database names its page images by absolute paths in the exporting machine's data
// folder; these functions make them lead into this machine's data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// A path outside this data folder's "documents" gets this data folder in place of everything
// before its last "/documents/"; any other path is returned as it is.
std::string relocate_page_path(std::string_view path, const std::filesystem::path& data_dir);

// Rewrites every documents.file_path (a JSON array of paths, or one plain path in rows converted
// from the older store) whose paths lie elsewhere. Fails with the database's message.
Status relocate_page_paths(db::Connection& db, const std::filesystem::path& data_dir);

}  // namespace quorvel::commands::backup
