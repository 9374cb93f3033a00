#include "commands/document_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "db/transaction.hpp"
#include "security/private_folder.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/folder_fd.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

// The path of `path` relative to this data folder's documents/, when it lies there lexically
// (normalised, absolute, at least one component below documents/). Rows can name anything (a
// restored vault's rows came from an archive), and a removal outside the vault would destroy the
// user's own files.
std::optional<fs::path> inside_documents(const std::string& path, const fs::path& documents) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path normal = fs::path(path).lexically_normal();
  const fs::path relative = normal.lexically_relative(documents);
  if (!normal.is_absolute() || relative.empty() || *relative.begin() == "." || *relative.begin() == "..")
    return std::nullopt;
  return relative;
}

void say_left_alone(std::int64_t id, const std::string& path) {
  std::string line = "delete_document " + std::to_string(id) +
                     ": left alone, not a file or folder inside the vault's documents folder: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What a delete removes once its row is gone: the document's folder directly inside documents/,
// held open, or else single files (rows converted from the older store), by their paths below it.
struct Removal {
  Descriptor documents;
  std::string folder_name;  // empty: single files
  Descriptor folder;
  std::vector<fs::path> files;
};

// The folder that holds `relative` (below the open documents/), reached through real folders only.
// Sets errno when it cannot be reached.
Descriptor open_parent_below(int documents, const fs::path& relative) {
  Descriptor current(::fcntl(documents, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : relative.parent_path()) {
    if (!current.ok()) break;
    current = open_folder_at(current.get(), part.string());
  }
  return current;
}

// Works out what goes. When the first image lies in a folder directly inside a folder named
// "documents", that whole document folder goes, with anything else left in it; otherwise only the
// listed files do. Only what lies inside this data folder's documents/, reached with no link on the
// way, is removed; anything else is left alone and named in a line on standard output.
Removal plan_removal(std::int64_t id, const std::vector<std::string>& paths, const fs::path& documents_path) {
  Removal removal;
  if (paths.empty()) return removal;
  std::string first = paths.front();
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  fs::path first_path(first);
  // The empty path and the root have no folder to look at.
  if (first_path.empty() || first_path.relative_path().empty()) return removal;
  auto documents = security::open_documents_folder(documents_path.parent_path(), false);
  const fs::path folder = first_path.parent_path();
  if (folder.has_relative_path() && folder.filename() != "documents" &&
      folder.parent_path().filename() == "documents") {
    const auto inside = inside_documents(folder.string(), documents_path);
    if (!inside || std::distance(inside->begin(), inside->end()) != 1) {
      say_left_alone(id, folder.string());
      return removal;
    }
    if (!documents) return removal;  // no documents/: nothing to remove
    Descriptor opened = open_folder_at(documents->get(), inside->string());
    if (!opened.ok()) {
      if (errno == ELOOP || errno == ENOTDIR) say_left_alone(id, folder.string());
      return removal;
    }
    removal.documents = std::move(*documents);
    removal.folder_name = inside->string();
    removal.folder = std::move(opened);
    return removal;
  }
  for (const auto& path : paths) {
    const auto inside = inside_documents(path, documents_path);
    if (!inside) {
      say_left_alone(id, path);
      continue;
    }
    if (documents) removal.files.push_back(*inside);
  }
  if (documents) removal.documents = std::move(*documents);
  return removal;
}

// Single files only, each reached through real folders and never a link itself: unlink never takes
// a folder away, even an empty one.
void remove_files(std::int64_t id, const Removal& removal, const fs::path& documents_path) {
  for (const auto& relative : removal.files) {
    Descriptor parent = open_parent_below(removal.documents.get(), relative);
    struct stat st {};
    if (!parent.ok()) {
      if (errno == ELOOP || errno == ENOTDIR) say_left_alone(id, (documents_path / relative).string());
      continue;
    }
    if (::fstatat(parent.get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      say_left_alone(id, (documents_path / relative).string());
      continue;
    }
    if (::unlinkat(parent.get(), relative.filename().c_str(), 0) == 0) ::fsync(parent.get());
  }
}

// Removes the document folder, still the one that was marked, after its row is gone.
void remove_folder(const Removal& removal) {
  struct stat held {};
  struct stat there {};
  (void)empty_folder(removal.folder.get());
  if (::fstat(removal.folder.get(), &held) != 0 ||
      ::fstatat(removal.documents.get(), removal.folder_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
    return;
  }
  if (::unlinkat(removal.documents.get(), removal.folder_name.c_str(), AT_REMOVEDIR) != 0) return;
  fault_point("delete.folder_removed");
  ::fsync(removal.documents.get());
}

// Deletes the document's row and its blocks in one transaction.
Status delete_rows(db::Connection& db, std::int64_t id) {
  auto transaction = db::Transaction::begin(db);
  if (!transaction) return transaction.failure();
  if (auto done = db.execute("DELETE FROM document_blocks WHERE document_id = ?1", {id}); !done) return done;
  if (auto done = db.execute("DELETE FROM documents WHERE id = ?1", {id}); !done) return done;
  fault_point("delete.before_commit");
  const FaultScope scope("delete.commit");
  return transaction->commit();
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
  const fs::path documents_path = (state.data_dir() / security::kDocumentsFolderName).lexically_normal();
  Removal removal;
  if (auto stmt = db.prepare("SELECT file_path FROM documents WHERE id = ?1"); stmt && stmt->bind(1, id)) {
    auto row = stmt->step();
    if (row && *row && stmt->column_type(0) == SQLITE_TEXT) {
      removal = plan_removal(id, stored_page_paths(stmt->column_text(0)), documents_path);
    }
  }
  // Marked for removal, durably, before the row goes: a crash after the commit leaves a marked folder
  // no row names, which the next start removes; a crash before it leaves the row naming its folder,
  // which the next start unmarks.
  if (removal.folder.ok()) {
    Descriptor mark(::openat(removal.folder.get(), security::kRemovalMark,
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark.ok() || ::fsync(removal.folder.get()) != 0) {
      return fail("Failed to delete the document: " + os_error_text(errno));
    }
    fault_point("delete.marked");
  }
  // The row and its blocks go together or not at all; when they stay, so does the folder they name,
  // unmarked again.
  if (auto deleted = delete_rows(db, id); !deleted) {
    if (removal.folder.ok()) ::unlinkat(removal.folder.get(), security::kRemovalMark, 0);
    return deleted;
  }
  fault_point("delete.committed");
  if (removal.folder.ok()) {
    remove_folder(removal);
  } else if (removal.documents.ok()) {
    remove_files(id, removal, documents_path);
  }
  return {};
}

}  // namespace quorvel::commands
