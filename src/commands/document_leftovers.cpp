#include "commands/document_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "security/private_folder.hpp"
#include "support/folder_fd.hpp"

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

void say(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void remove_unrecorded_document_folders(db::Connection& db, const fs::path& data_dir) {
  const fs::path documents_path = data_dir / security::kDocumentsFolderName;
  // Reached through no link: a documents/ that is a link (start-up refuses it) is never walked.
  Descriptor documents = open_folder_at(AT_FDCWD, documents_path.string());
  if (!documents.ok()) return;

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

  bool removed = false;
  for (const auto& name : entry_names(documents.get())) {
    Descriptor folder = open_folder_at(documents.get(), name);
    if (!folder.ok()) continue;  // a link or a file: never the vault's own folder
    struct stat mark {};
    const bool marked = ::fstatat(folder.get(), security::kRemovalMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(mark.st_mode);
    if (recorded.count(name) != 0) {
      // A row names it: the import committed, or the delete did not, before the mark could change.
      if (marked) ::unlinkat(folder.get(), security::kRemovalMark, 0);
      continue;
    }
    if (!marked) {
      say("Left alone in the documents folder, not marked as an unfinished import or delete: " +
          (documents_path / name).string());
      continue;
    }
    if (remove_tree_at(documents.get(), name) == 0) removed = true;
  }
  if (removed) (void)flush_folder(documents.get());
}

}  // namespace quorvel::commands
