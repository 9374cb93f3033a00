#pragma once
// An import that was cut short (the process killed or the machine stopped) leaves its document
// folder behind with no row: the user's plain source copy and page images not yet sealed. Nothing
// else would ever remove them, so the vault sweeps such folders when it opens, before any command
// can start an import of its own.
#include <filesystem>

#include "db/connection.hpp"

namespace quorvel::commands {

// Removes every folder directly inside `documents/` whose name no document row names: a folder is
// kept when any path of any row (page images, source copy, in every stored form) has its name as
// the component right after a "documents" component, however deep the file lies below it. Does
// nothing when the rows cannot be read. Removal failures are ignored.
void remove_unrecorded_document_folders(db::Connection& db, const std::filesystem::path& data_dir);

}  // namespace quorvel::commands
