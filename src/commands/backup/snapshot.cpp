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
#include <utility>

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
  std::vector<std::string> components;  // the path below documents/
  std::vector<FolderId> lineage;        // the folder and its ancestors, to stop at a tree that loops back
};

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string archive_name(const std::vector<std::string>& components) {
  std::string name = "documents";
  for (const auto& component : components) name += "/" + component;
  return utf8_lossy(name);
}

// Opens a folder below documents/ one component at a time, never through a link: a folder swapped
// for a link while the walk runs is not entered.
Descriptor open_folder(int documents, const std::vector<std::string>& components) {
  Descriptor folder(::fcntl(documents, F_DUPFD_CLOEXEC, 0));
  for (const auto& component : components) {
    if (!folder) return folder;
    folder = Descriptor(
        ::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

// The names in a folder in the order the file system gives them. An error part-way ends the list:
// what follows cannot be read.
std::vector<std::string> list_folder(int folder) {
  std::vector<std::string> names;
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Copies what the open file holds into a new file.
Status copy_into(int from, const fs::path& copy) {
  Descriptor to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!to) return fail(os_error_text(errno));
  std::uint8_t buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error_text(errno));
      done += w;
    }
    at += n;
  }
}

// Keeps the open file's content for the export: a hard link to it where the file system allows
// one, else a copy.
Status pin(int file, const fs::path& pinned) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pinned.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int link_error = errno;
  if (link_error != EXDEV && link_error != EPERM && link_error != EMLINK && link_error != ENOTSUP &&
      link_error != ENOENT) {
    return fail(os_error_text(link_error));
  }
  return copy_into(file, pinned);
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
  if (Descriptor file(::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); file) {
    // The database changes in place, so it is copied, not linked.
    const fs::path copy = next_pin();
    if (auto copied = copy_into(file.get(), copy); !copied) return copied.failure();
    snapshot.database_ = copy;
  } else if (errno == ELOOP) {
    return fail("The vault's database is a link; only the vault's own file is exported");
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }

  const fs::path documents_path = data_dir / kDocumentsItem;
  Descriptor documents(::open(documents_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!documents) {
    if (errno == ELOOP ||
        (errno == ENOTDIR && ::lstat(documents_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return fail("The vault's documents folder is a link; only the vault's own folder is exported");
    }
    return snapshot;
  }
  if (::fstat(documents.get(), &st) != 0) return snapshot;
  snapshot.entries_.push_back({"documents/", {}, 0});

  // Folders are taken last in, first out; each folder's listing keeps the file system's order. Only
  // folders and regular files go in: a link is never followed, to a file or a folder, inside the
  // vault or out of it.
  std::vector<PendingFolder> pending{{{}, {FolderId{st.st_dev, st.st_ino}}}};
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    const Descriptor dir = open_folder(documents.get(), folder.components);
    if (!dir) continue;  // this folder cannot be listed
    for (const std::string& name : list_folder(dir.get())) {
      if (folder.components.empty() && running_imports.contains(name)) continue;
      std::vector<std::string> components = folder.components;
      components.push_back(name);
      struct stat entry {};
      if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        const FolderId id{entry.st_dev, entry.st_ino};
        if (std::ranges::find(folder.lineage, id) != folder.lineage.end()) continue;
        snapshot.entries_.push_back({archive_name(components) + "/", {}, 0});
        std::vector<FolderId> lineage = folder.lineage;
        lineage.push_back(id);
        pending.push_back({std::move(components), std::move(lineage)});
        continue;
      }
      if (!S_ISREG(entry.st_mode)) continue;
      const Descriptor file(
          ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) {
        if (errno == ELOOP || errno == ENOENT)
          continue;  // replaced by a link, or gone, since it was looked at
        return fail(os_error_text(errno));
      }
      if (::fstat(file.get(), &entry) != 0) return fail(os_error_text(errno));
      if (!S_ISREG(entry.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(entry.st_size);
      if (size > kMaxEntrySize) return fail("Large file option has not been set");
      const fs::path copy = next_pin();
      if (auto kept = pin(file.get(), copy); !kept) return kept.failure();
      snapshot.entries_.push_back({archive_name(components), copy, size});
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
