#include "commands/document_leftovers.hpp"

#include <set>
#include <string>
#include <system_error>

#include "commands/document_delete.hpp"

namespace quorvel::commands {

namespace fs = std::filesystem;

void remove_unrecorded_document_folders(db::Connection& db, const fs::path& data_dir) {
  const fs::path documents = data_dir / "documents";
  std::error_code ec;
  if (!fs::is_directory(documents, ec)) return;

  // Folders are matched by name, not by whole path, so rows whose paths still name another data
  // folder (a moved vault) keep their folders.
  std::set<std::string> recorded;
  auto rows = db.prepare("SELECT file_path FROM documents");
  if (!rows) return;
  for (;;) {
    auto row = rows->step();
    if (!row) return;
    if (!*row) break;
    for (const auto& path : stored_page_paths(rows->column_text(0))) {
      const fs::path folder = fs::path(path).parent_path();
      if (folder.parent_path().filename() == "documents") recorded.insert(folder.filename().string());
    }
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
