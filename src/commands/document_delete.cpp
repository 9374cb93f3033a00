#include "commands/document_delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

// The path of `path` inside this data folder's documents/, when it lies there: normalised, with a
// real folder (never a link) at every step from documents/ down to it, and not itself a link. Rows can
// name anything (a restored vault's rows came from an archive), and a removal outside the vault would
// destroy the user's own files.
std::optional<fs::path> inside_documents(const std::string& path, const fs::path& documents) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path normal = fs::path(path).lexically_normal();
  const fs::path relative = normal.lexically_relative(documents);
  if (!normal.is_absolute() || relative.empty() || *relative.begin() == "." || *relative.begin() == "..")
    return std::nullopt;
  struct stat info {};
  if (::lstat(documents.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  fs::path at = documents;
  for (const fs::path& part : relative) {
    at /= part;
    // A missing part is fine: nothing lies below it, and the removal finds nothing.
    if (::lstat(at.c_str(), &info) != 0) break;
    if (S_ISLNK(info.st_mode)) return std::nullopt;
  }
  return documents / relative;
}

void say_left_alone(std::int64_t id, const std::string& path) {
  std::string line = "delete_document " + std::to_string(id) +
                     ": left alone, not a file or folder inside the vault's documents folder: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Removes the listed page images. When the first image lies in a folder directly inside a folder
// named "documents", that whole document folder goes, with anything else left in it; otherwise only
// the listed files do. Only what lies inside this data folder's documents/ is removed; anything else
// is left alone and named in a line on standard output. Every removal failure is ignored: a leftover
// file has no row pointing at it.
void remove_page_images(std::int64_t id, const std::vector<std::string>& paths, const fs::path& documents) {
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
    const auto inside = inside_documents(folder.string(), documents);
    if (!inside || inside->parent_path() != documents) {
      say_left_alone(id, folder.string());
      return;
    }
    fs::remove_all(*inside, ignored);
    return;
  }
  // Single files only: unlink never takes a folder away, even an empty one.
  for (const auto& path : paths) {
    const auto inside = inside_documents(path, documents);
    if (!inside) {
      say_left_alone(id, path);
      continue;
    }
    ::unlink(inside->c_str());
  }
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
      remove_page_images(id, stored_page_paths(stmt->column_text(0)),
                         (state.data_dir() / "documents").lexically_normal());
    }
  }
  if (auto done = db.execute("DELETE FROM document_blocks WHERE document_id = ?1", {id}); !done) return done;
  if (auto done = db.execute("DELETE FROM documents WHERE id = ?1", {id}); !done) return done;
  return {};
}

}  // namespace quorvel::commands
