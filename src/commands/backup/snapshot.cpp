#include "commands/backup/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "commands/backup/archive_writer.hpp"
#include "commands/backup/layout.hpp"
#include "db/database.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

struct PendingFolder {
  fs::path path;
  std::vector<FolderId> lineage;  // the folder and its ancestors, to stop at links that loop back
};

std::string archive_name(const fs::path& path, const fs::path& data_dir) {
  return utf8_lossy(path.lexically_relative(data_dir).generic_string());
}

// A hard link where the file system allows one, else a copy (links are followed either way).
Status pin(const fs::path& file, const fs::path& pinned) {
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, pinned.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int link_error = errno;
  if (link_error != EXDEV && link_error != EPERM && link_error != EMLINK && link_error != ENOTSUP) {
    return fail(os_error_text(link_error));
  }
  std::error_code ec;
  fs::copy_file(file, pinned, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

// The names in a folder in the order the file system gives them. An error part-way ends the list:
// what follows cannot be read.
std::vector<std::string> list_folder(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

Result<ExportSnapshot> ExportSnapshot::take(const fs::path& data_dir,
                                            const std::set<std::string>& running_imports) {
  std::string pattern = (data_dir / (std::string(kSnapshotPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
  ExportSnapshot snapshot{fs::path(pattern)};
  std::size_t pinned = 0;
  const auto next_pin = [&] { return snapshot.folder_ / std::to_string(pinned++); };

  const fs::path database = data_dir / db::kDatabaseFileName;
  std::error_code ec;
  if (fs::exists(database, ec)) {
    const fs::path copy = next_pin();
    // The database changes in place, so it is copied, not linked.
    fs::copy_file(database, copy, ec);
    if (ec) return fail(os_error_text(ec.value()));
    snapshot.database_ = copy;
  }

  const fs::path documents = data_dir / kDocumentsItem;
  struct stat st {};
  if (::stat(documents.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return snapshot;
  snapshot.entries_.push_back({"documents/", {}, 0});

  // Folders are taken last in, first out; each folder's listing keeps the file system's order.
  std::vector<PendingFolder> pending{{documents, {FolderId{st.st_dev, st.st_ino}}}};
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    for (const std::string& name : list_folder(folder.path)) {
      if (folder.path == documents && running_imports.contains(name)) continue;
      const fs::path path = folder.path / name;
      struct stat entry {};
      if (::stat(path.c_str(), &entry) != 0) continue;  // this entry alone cannot be looked at
      if (S_ISDIR(entry.st_mode)) {
        const FolderId id{entry.st_dev, entry.st_ino};
        if (std::ranges::find(folder.lineage, id) != folder.lineage.end()) continue;
        snapshot.entries_.push_back({archive_name(path, data_dir) + "/", {}, 0});
        std::vector<FolderId> lineage = folder.lineage;
        lineage.push_back(id);
        pending.push_back({path, std::move(lineage)});
        continue;
      }
      const auto size = static_cast<std::uint64_t>(entry.st_size);
      if (size > kMaxEntrySize) return fail("Large file option has not been set");
      const fs::path copy = next_pin();
      if (auto kept = pin(path, copy); !kept) return kept.failure();
      snapshot.entries_.push_back({archive_name(path, data_dir), copy, size});
    }
  }
  return snapshot;
}

ExportSnapshot::ExportSnapshot(ExportSnapshot&& other) noexcept
    : folder_(std::move(other.folder_)),
      database_(std::move(other.database_)),
      entries_(std::move(other.entries_)) {
  other.folder_.clear();
}

ExportSnapshot::~ExportSnapshot() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void remove_export_snapshots(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kSnapshotPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace quorvel::commands::backup
