#pragma once
// Removing one document: its page images (normally its whole document folder), its blocks, its row.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

// Errors: the database's message. A missing row, or files that cannot be removed, are not errors.
Status delete_document(AppState& state, std::int64_t id);

// The page-image paths a stored `file_path` names: its JSON array of strings, or the whole text as one
// path when it is anything else (rows converted from the older store hold one plain path).
std::vector<std::string> stored_page_paths(const std::string& file_path);

}  // namespace quorvel::commands
