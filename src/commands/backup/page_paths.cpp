#include "commands/backup/page_paths.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::commands::backup {

namespace {

constexpr std::string_view kDocumentsSegment = "/documents/";

std::string folder_text(const std::filesystem::path& data_dir) {
  std::string root = data_dir.lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

// The new file_path text, or nothing when no path in it changes.
std::optional<std::string> relocated_column(const std::string& column, const std::filesystem::path& data_dir,
                                            const std::filesystem::path& restored_root) {
  nlohmann::json parsed = nlohmann::json::parse(column, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    // A plain path (a row converted from the older store); text that only looks broken is kept.
    if (!parsed.is_discarded() || column.starts_with('[')) return std::nullopt;
    std::string moved = relocate_page_path(column, data_dir, restored_root);
    if (moved == column) return std::nullopt;
    return moved;
  }
  bool changed = false;
  for (auto& item : parsed) {
    if (!item.is_string()) continue;
    const std::string& path = item.get_ref<const std::string&>();
    std::string moved = relocate_page_path(path, data_dir, restored_root);
    if (moved != path) {
      item = std::move(moved);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  // A data folder whose path is not UTF-8 cannot be written as JSON text as it is; replacing the
  // bad bytes keeps the command from failing on it.
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string relocate_page_path(std::string_view path, const std::filesystem::path& data_dir,
                               const std::filesystem::path& restored_root) {
  const std::string root = folder_text(data_dir);
  const std::string own = (root == "/" ? std::string() : root) + std::string(kDocumentsSegment);
  if (path.starts_with(own)) return std::string(path);
  std::size_t at = path.rfind(kDocumentsSegment);
  if (at == std::string_view::npos) return std::string(path);
  for (std::size_t candidate = path.find(kDocumentsSegment); candidate < at;
       candidate = path.find(kDocumentsSegment, candidate + 1)) {
    std::error_code ec;
    const std::filesystem::path restored = restored_root / std::string(path.substr(candidate + 1));
    if (std::filesystem::exists(std::filesystem::symlink_status(restored, ec))) {
      at = candidate;
      break;
    }
  }
  return (root == "/" ? std::string() : root) + std::string(path.substr(at));
}

Status relocate_page_paths(db::Connection& db, const std::filesystem::path& data_dir,
                           const std::filesystem::path& restored_root) {
  std::vector<std::pair<std::int64_t, std::string>> changes;
  {
    auto rows = db.prepare("SELECT id, file_path FROM documents");
    if (!rows) return rows.failure();
    for (;;) {
      auto more = rows->step();
      if (!more) return more.failure();
      if (!*more) break;
      if (auto moved = relocated_column(rows->column_text(1), data_dir, restored_root)) {
        changes.emplace_back(rows->column_int64(0), std::move(*moved));
      }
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

}  // namespace quorvel::commands::backup
