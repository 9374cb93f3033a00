#pragma once
// An import that was cut short (the process killed or the machine stopped) leaves its document
// folder behind with no row: the user's plain source copy and page images not yet sealed; a delete
// cut short after its commit leaves the folder of a row that is gone. Nothing else would ever remove
// them, so the vault sweeps such folders when it opens, before any command can start an import of
// its own. Both carry the removal mark that the import or the delete made before it could be cut
// short; a folder without it is not known to be the vault's leftover and stays.
#include <filesystem>

#include "db/connection.hpp"

namespace quorvel::commands {

// Removes every marked folder directly inside `documents/` whose name no document row names, and
// takes the mark off a folder a row names. A folder is named when any path of any row (page images,
// source copy, in every stored form) has its name as the component right after a "documents"
// component, however deep the file lies below it. Unmarked folders no row names stay (a line on
// standard output names each); links are never followed, documents/ itself included. Does nothing
// when the rows cannot be read. Removal failures are ignored.
void remove_unrecorded_document_folders(db::Connection& db, const std::filesystem::path& data_dir);

}  // namespace quorvel::commands
