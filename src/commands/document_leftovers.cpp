#include "commands/document_leftovers.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>

namespace quorvel::commands {

namespace fs = std::filesystem;

namespace {

// Every string a stored `file_path` holds, however it was written: the JSON array of today, any
// other JSON shape an older version may have left, and always the text itself as one plain path
// (rows converted from the older store).
void collect_named_paths(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& element : value) collect_named_paths(element, out);
  }
}

// The names that follow a "documents" component anywhere in the path, after "." and ".." are
// resolved lexically. Every such name counts, not only the one under this vault's own folder: the
// row may point into a data folder that has since moved, whose parents may hold a folder called
// "documents" of their own. Keeping a leftover by mistake costs a folder; removing a named one
// costs the user's pages.
void collect_document_folders(const std::string& path, std::set<std::string>& folders) {
  const fs::path normal = fs::path(path).lexically_normal();
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    if (*it != "documents") continue;
    auto next = std::next(it);
    if (next != normal.end() && !next->empty()) folders.insert(next->string());
  }
}

}  // namespace

void remove_unrecorded_document_folders(db::Connection& db, const fs::path& data_dir) {
  const fs::path documents = data_dir / "documents";
  std::error_code ec;
  if (!fs::is_directory(documents, ec)) return;

  std::set<std::string> recorded;
  auto rows = db.prepare("SELECT file_path FROM documents");
  if (!rows) return;
  for (;;) {
    auto row = rows->step();
    if (!row) return;
    if (!*row) break;
    const std::string stored = rows->column_text(0);
    std::vector<std::string> paths = {stored};
    auto parsed = nlohmann::json::parse(stored, nullptr, false);
    if (!parsed.is_discarded()) collect_named_paths(parsed, paths);
    for (const auto& path : paths) collect_document_folders(path, recorded);
  }

  for (fs::directory_iterator it(documents, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    if (recorded.count(it->path().filename().string()) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace quorvel::commands
