#include "commands/document_delete.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

// Removes the listed page images. When the first image lies in a folder directly inside a folder
// named "documents", that whole document folder goes, with anything else left in it; otherwise only
// the listed files do. Every removal failure is ignored: a leftover file has no row pointing at it.
void remove_page_images(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string first = paths.front();
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  fs::path first_path(first);
  // The empty path and the root have no folder to look at.
  if (first_path.empty() || first_path.relative_path().empty()) return;
  fs::path folder = first_path.parent_path();
  std::error_code ignored;
  if (folder.has_relative_path() && folder.filename() != "documents" &&
      folder.parent_path().filename() == "documents") {
    fs::remove_all(folder, ignored);
    return;
  }
  // Single files only: unlink never takes a folder away, even an empty one.
  for (const auto& path : paths) ::unlink(path.c_str());
}

}  // namespace

std::vector<std::string> stored_page_paths(const std::string& file_path) {
  auto parsed = nlohmann::json::parse(file_path, nullptr, false);
  if (parsed.is_array()) {
    std::vector<std::string> paths;
    bool all_strings = true;
    for (const auto& element : parsed) {
      if (!element.is_string()) {
        all_strings = false;
        break;
      }
      paths.push_back(element.get<std::string>());
    }
    if (all_strings) return paths;
  }
  return {file_path};
}

Status delete_document(AppState& state, std::int64_t id) {
  auto locked = state.lock();
  auto& db = locked.db();
  if (auto stmt = db.prepare("SELECT file_path FROM documents WHERE id = ?1"); stmt && stmt->bind(1, id)) {
    auto row = stmt->step();
    if (row && *row && stmt->column_type(0) == SQLITE_TEXT) {
      remove_page_images(stored_page_paths(stmt->column_text(0)));
    }
  }
  if (auto done = db.execute("DELETE FROM document_blocks WHERE document_id = ?1", {id}); !done) return done;
  if (auto done = db.execute("DELETE FROM documents WHERE id = ?1", {id}); !done) return done;
  return {};
}

}  // namespace quorvel::commands
