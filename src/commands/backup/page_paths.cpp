/*
 * Keeps the tail of each stored page path from "documents" on and puts this data folder's path
 * before it. The rewrite reads the rows, gathers the values that change and stores them in one
 * transaction; the check then relocates the stored paths again and demands that each comes out
 * unchanged. Both tell a JSON array from a single plain path, so a row keeps its form. Links are
 * looked for under the restored root, while the text produced names the data folder.
 */
#include "commands/backup/page_paths.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "commands/document_delete.hpp"

namespace quorvel::commands::backup {

namespace {

namespace fs = std::filesystem;

// Gives the folder without a trailing slash: "/data/vault/" becomes "/data/vault", and "/" becomes
// empty, so that adding "/documents" never yields two slashes.
std::string folder_text(const fs::path& data_dir) {
  std::string root = data_dir.lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root == "/" ? std::string() : root;
}

// lstat looks at the link itself instead of following it. A path that does not exist counts as no
// link, so a missing page image is not refused here.
bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool plain_component(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// A file_path as the rows hold it: a JSON array of strings, or one plain path.
struct RowPaths {
  std::vector<std::string> paths;
  bool plain = false;
};

RowPaths row_paths(const std::string& column) {
  std::vector<std::string> paths = stored_page_paths(column);
  // Text that is not JSON parses to a discarded value instead of throwing, and that is no array
  // either.
  const bool plain = paths.size() == 1 && paths.front() == column &&
                     !nlohmann::json::parse(column, nullptr, false).is_array();
  return {std::move(paths), plain};
}

}  // namespace

Result<std::string> relocate_page_path(std::string_view path, const fs::path& data_dir,
                                       const fs::path& restored_root, bool plain_row) {
  const auto refused = [&] {
    return fail("Invalid Backup: a page image path does not lie in documents/<folder>/<file> of the vault: " +
                std::string(path));
  };
  if (path.find('\0') != std::string_view::npos) return refused();
  // Resolved before the components are counted: "/old/documents/7/../8/p1" is judged as
  // documents/8/p1.
  const fs::path normal = fs::path(std::string(path)).lexically_normal();
  if (!normal.is_absolute()) return refused();
  std::vector<std::string> parts;
  for (const fs::path& part : normal.relative_path()) parts.push_back(part.string());
  // documents/<folder>/<file>, or documents/<file> for a row converted from the older store.
  std::size_t kept = 0;
  // Counted from the end, so a "documents" higher up in the old path does not matter:
  // "/home/documents/vault/documents/12/p1" keeps documents/12/p1. Three components are tried
  // before two.
  for (std::size_t size : {std::size_t{3}, std::size_t{2}}) {
    if (size == 2 && !plain_row) break;
    if (parts.size() >= size && parts[parts.size() - size] == "documents") {
      kept = size;
      break;
    }
  }
  if (kept == 0) return refused();
  fs::path restored = restored_root / "documents";
  std::string out = folder_text(data_dir) + "/documents";
  if (is_link(restored)) return refused();
  for (std::size_t i = parts.size() - kept + 1; i < parts.size(); ++i) {
    // A path ending in "/" has an empty last component and is refused here.
    if (!plain_component(parts[i])) return refused();
    restored /= parts[i];
    // Tested after each component, since a link in place of the folder would lead the file
    // elsewhere just as one in place of the file would.
    if (is_link(restored)) return refused();
    out += "/" + parts[i];
  }
  return out;
}

Status relocate_page_paths(db::Connection& db, const fs::path& data_dir, const fs::path& restored_root) {
  // Gathered first, so that no row is updated while the SELECT still steps through the table, and
  // a path refused in the last row leaves the earlier rows untouched.
  std::vector<std::pair<std::int64_t, std::string>> changes;
  {
    auto rows = db.prepare("SELECT id, file_path FROM documents");
    if (!rows) return rows.failure();
    for (;;) {
      auto more = rows->step();
      if (!more) return more.failure();
      if (!*more) break;
      const std::string column = rows->column_text(1);
      const RowPaths stored = row_paths(column);
      std::vector<std::string> moved;
      for (const std::string& path : stored.paths) {
        auto relocated = relocate_page_path(path, data_dir, restored_root, stored.plain);
        if (!relocated) return relocated.failure();
        moved.push_back(std::move(*relocated));
      }
      // A data folder whose path is not UTF-8 cannot be written as JSON text as it is; replacing the
      // bad bytes keeps the command from failing on it.
      std::string text =
          stored.plain ? moved.front()
                       : nlohmann::json(moved).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // The whole text is compared, so an array with the right paths but other spacing is
      // rewritten too, in compact form.
      if (text != column) changes.emplace_back(rows->column_int64(0), std::move(text));
    }
  }
  if (changes.empty()) return {};
  if (auto begun = db.execute("BEGIN"); !begun) return begun;
  for (auto& [id, file_path] : changes) {
    if (auto updated = db.execute("UPDATE documents SET file_path = ?1 WHERE id = ?2", {file_path, id});
        !updated) {
      (void)db.execute("ROLLBACK");
      return updated;
    }
  }
  return db.execute("COMMIT");
}

Status check_page_paths(db::Connection& db, const fs::path& data_dir, const fs::path& restored_root) {
  auto rows = db.prepare("SELECT file_path FROM documents");
  if (!rows) return rows.failure();
  for (;;) {
    auto more = rows->step();
    if (!more) return more.failure();
    if (!*more) return {};
    const RowPaths stored = row_paths(rows->column_text(0));
    for (const std::string& path : stored.paths) {
      auto relocated = relocate_page_path(path, data_dir, restored_root, stored.plain);
      if (!relocated) return relocated.failure();
      // A path already in this data folder is its own relocation; any other was changed back or
      // never rewritten.
      if (*relocated != path) {
        return fail(
            "Invalid Backup: a page image path does not lie in documents/<folder>/<file> of the vault: " +
            path);
      }
    }
  }
}

}  // namespace quorvel::commands::backup
