#pragma once
// A restored database names its page images by absolute paths in the exporting machine's data
// folder; these functions make them lead into this machine's data folder, and refuse any that would
// lead anywhere else.
#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// The path in this data folder of a restored page image. `path`, normalised lexically, must be
// absolute and end in documents/<folder>/<file>; a row converted from the older store (`plain_row`,
// one path that is not a JSON array) may also name documents/<file>. The result is `data_dir`
// followed by those components, and none of them may be a link in the restored tree under
// `restored_root` (the folder holding the restored "documents"). Fails with a text naming the path.
Result<std::string> relocate_page_path(std::string_view path, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& restored_root, bool plain_row);

// Rewrites every documents.file_path so that each of its paths leads into this data folder, or fails
// (changing nothing) when any row names a page image that cannot lie there: "Invalid Backup: ..."
// or the database's message.
Status relocate_page_paths(db::Connection& db, const std::filesystem::path& data_dir,
                           const std::filesystem::path& restored_root);

// After the rewrite: every documents.file_path names only page images in this data folder, as the
// rewrite leaves them, or the restore fails with the text of relocate_page_path.
Status check_page_paths(db::Connection& db, const std::filesystem::path& data_dir,
                        const std::filesystem::path& restored_root);

}  // namespace quorvel::commands::backup
