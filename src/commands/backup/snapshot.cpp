#include "commands/backup/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "commands/backup/archive_reader.hpp"
#include "commands/backup/archive_writer.hpp"
#include "commands/backup/disk_space.hpp"
#include "commands/backup/layout.hpp"
#include "db/database.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLinkedDocuments =
    "The vault's documents folder is a link; only the vault's own folder is exported";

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
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// How many files an export may hold open: half of what the process may open, so that the rest of
// the program never runs short while an export runs.
std::size_t open_file_budget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft =
      limit.rlim_cur == RLIM_INFINITY ? rlim_t{65536} : std::min<rlim_t>(limit.rlim_cur, 65536);
  return soft / 2 > 64 ? static_cast<std::size_t>(soft / 2 - 64) : 0;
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

Status write_all(int fd, const std::uint8_t* data, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Copies what the open file holds into a new file: a clone sharing the data where the file system
// makes one, else a copy in the kernel, else through a buffer.
Status copy_into(int from, const fs::path& copy) {
  Descriptor to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!to) return fail(os_error_text(errno));
  if (::ioctl(to.get(), FICLONE, from) == 0) return {};
  loff_t in = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in, to.get(), nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return fail(os_error_text(errno));
    break;
  }
  std::uint8_t buffer[1 << 16];
  for (off_t at = in;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    if (auto written = write_all(to.get(), buffer, static_cast<std::size_t>(n)); !written) return written;
    at += n;
  }
}

// A copy made in the private folder lands on the disk of the data folder: it must leave the
// reserve the live database needs free there, or the export stops before it writes.
Status room_for_copy(const fs::path& folder, std::uint64_t size) {
  auto room = disk_room(folder);
  if (!room) return room.failure();
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(on_disk(size, room->block) + kEntryOverhead, kFreeSpaceReserve, &needed))
    needed = UINT64_MAX;
  const bool inodes_short = room->counts_inodes && room->inodes < 1 + kFreeInodeReserve;
  if (needed <= room->bytes && !inodes_short) return {};
  return fail("Not enough free space to export: the export copies a file of " + size_text(size) +
              " into the data folder while it reads it, and the disk holding the data folder has " +
              size_text(room->bytes) + " free, with " + size_text(kFreeSpaceReserve) +
              " to be kept for the vault");
}

std::string archive_name(const std::vector<std::string>& components) {
  std::string name = "documents";
  for (const auto& component : components) name += "/" + component;
  return utf8_lossy(name);
}

}  // namespace

ExportSnapshot::ExportSnapshot(fs::path data_dir, fs::path folder)
    : data_dir_(std::move(data_dir)), folder_(std::move(folder)), open_budget_(open_file_budget()) {}

std::uint32_t ExportSnapshot::next_pin() { return pinned_++; }

std::uint32_t ExportSnapshot::add_listed(Listed entry) {
  listed_.push_back(entry);
  return static_cast<std::uint32_t>(listed_.size() - 1);
}

SnapshotEntry ExportSnapshot::entry(std::size_t index) const {
  const Listed& listed = listed_[order_[index]];
  SnapshotEntry entry{names_.get(listed.name), {}, listed.fd, listed.size};
  if (listed.pin != kNone) entry.file = folder_ / std::to_string(listed.pin);
  return entry;
}

Status ExportSnapshot::open_documents() {
  const fs::path path = data_dir_ / kDocumentsItem;
  Descriptor documents(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!documents) {
    if (errno == ELOOP || (errno == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return fail(kLinkedDocuments);
    }
    return {};  // no documents folder
  }
  if (::fstat(documents.get(), &st) != 0) return {};
  if (documents_ >= 0) ::close(documents_);
  documents_ = documents.release();
  documents_id_ = FolderId{st.st_dev, st.st_ino};
  return {};
}

// Pinned when it is still a regular file; a file that is gone or no longer regular comes back
// neither pinned nor held open.
Result<ExportSnapshot::Listed> ExportSnapshot::pin_file(int dir, const std::string& name) {
  Listed entry;
  Descriptor file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return entry;  // no longer a file
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return entry;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  if (entry.size > kMaxEntrySize) return fail("Large file option has not been set");

  // A link to the very file that is open, wherever its name has gone since.
  const std::uint32_t pin = next_pin();
  const fs::path pinned = folder_ / std::to_string(pin);
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  int link_error = EXDEV;
  if (!injected_failure("export.pin_link")) {
    link_error =
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pinned.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (link_error == 0) {
    entry.pin = pin;
  } else if (link_error != EXDEV && link_error != EPERM && link_error != EMLINK && link_error != ENOTSUP &&
             link_error != ENOENT) {
    return fail(os_error_text(link_error));
  } else if (held_.size() < open_budget_) {
    // No link across file systems: the open file keeps its content for the export.
    held_.push_back(file.release());
    entry.fd = held_.back();
  } else {
    if (auto room = room_for_copy(folder_, entry.size); !room) return room.failure();
    if (auto copied = copy_into(file.get(), pinned); !copied) return copied.failure();
    entry.pin = pin;
  }
  fault_point("export.file_pinned");
  test_event("export.file_pinned");
  return entry;
}

// The regular files and folders a listing holds, not counting a folder that is one of `lineage`:
// what the archive takes from it at least.
std::uint64_t ExportSnapshot::count_entries(int dir, const std::vector<std::string>& names,
                                            const std::vector<FolderId>& lineage) {
  std::uint64_t count = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) ||
        (S_ISDIR(st.st_mode) &&
         std::ranges::find(lineage, FolderId{st.st_dev, st.st_ino}) == lineage.end())) {
      ++count;
    }
  }
  return count;
}

// The item's own entry, then the walk below it: folders are taken last in, first out, and each
// folder's listing keeps the file system's order.
Status ExportSnapshot::pin_item(const std::string& name, Item& item) {
  item.name = names_.add(name);
  item.body_begin = item.body_end = static_cast<std::uint32_t>(listed_.size());
  struct stat st {};
  if (::fstatat(documents_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  item.id = FolderId{st.st_dev, st.st_ino};
  item.folder = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    auto file = pin_file(documents_, name);
    if (!file) return file.failure();
    if (file->pin != kNone || file->fd >= 0) {
      file->name = names_.add(archive_name({name}));
      item.head = add_listed(*file);
    }
    item.body_begin = item.body_end = static_cast<std::uint32_t>(listed_.size());
    return {};
  }
  if (!item.folder) return {};
  item.head = add_listed({names_.add(archive_name({name}) + "/"), kNone, -1, 0});
  item.body_begin = static_cast<std::uint32_t>(listed_.size());

  struct Pending {
    std::vector<std::string> components;  // the path below documents/
    std::vector<FolderId> lineage;        // the folder and its ancestors, to stop at a tree that loops back
  };
  std::vector<Pending> pending;
  pending.push_back({{name}, {documents_id_, item.id}});
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    // Opened one component at a time, never through a link: a folder swapped for a link while the
    // walk runs is not entered.
    Descriptor dir(::fcntl(documents_, F_DUPFD_CLOEXEC, 0));
    for (const auto& component : folder.components) {
      if (!dir) break;
      dir =
          Descriptor(::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) continue;  // this folder cannot be listed
    const std::vector<std::string> children = list_folder(dir.get());
    // A vault too large to restore is refused before any file of this folder is pinned: the item,
    // what is pinned below it and what this folder holds count already.
    const std::uint64_t listed = counted_ + 1 + (listed_.size() - item.body_begin) +
                                 count_entries(dir.get(), children, folder.lineage);
    if (listed > kMaxEntries) return vault_too_large(listed);
    for (const std::string& child : children) {
      std::vector<std::string> components = folder.components;
      components.push_back(child);
      struct stat entry {};
      if (::fstatat(dir.get(), child.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        const FolderId id{entry.st_dev, entry.st_ino};
        if (std::ranges::find(folder.lineage, id) != folder.lineage.end()) continue;
        add_listed({names_.add(archive_name(components) + "/"), kNone, -1, 0});
        std::vector<FolderId> lineage = folder.lineage;
        lineage.push_back(id);
        pending.push_back({std::move(components), std::move(lineage)});
      } else if (S_ISREG(entry.st_mode)) {
        auto file = pin_file(dir.get(), child);
        if (!file) return file.failure();
        if (file->pin != kNone || file->fd >= 0) {
          file->name = names_.add(archive_name(components));
          add_listed(*file);
        }
      }
    }
  }
  item.body_end = static_cast<std::uint32_t>(listed_.size());
  return {};
}

Result<ExportSnapshot> ExportSnapshot::pin_documents(const fs::path& data_dir,
                                                     const std::set<std::string>& running_imports) {
  std::string pattern = (data_dir / (std::string(kSnapshotPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
  ExportSnapshot snapshot(data_dir, fs::path(pattern));
  if (auto opened = snapshot.open_documents(); !opened) return opened.failure();
  if (snapshot.documents_ < 0) return snapshot;
  // "documents/", the key record and the database besides what lies in documents/.
  snapshot.counted_ = 3;
  std::vector<std::string> names = list_folder(snapshot.documents_);
  std::erase_if(names, [&](const std::string& name) { return running_imports.contains(name); });
  // A vault too large to restore is refused before any of it is pinned, as far as it can be told
  // from this listing, and else as soon as the count passes the bound.
  const std::uint64_t at_least = snapshot.counted_ + snapshot.count_entries(snapshot.documents_, names, {});
  if (at_least > kMaxEntries) return vault_too_large(at_least);
  for (const std::string& name : names) {
    Item item;
    if (auto pinned = snapshot.pin_item(name, item); !pinned) return pinned.failure();
    snapshot.counted_ += 1 + (item.body_end - item.body_begin);
    if (snapshot.counted_ > kMaxEntries) return vault_too_large(snapshot.counted_);
    snapshot.items_.push_back(item);
  }
  test_event("export.documents_pinned");
  return snapshot;
}

Status ExportSnapshot::copy_database() {
  const fs::path database = data_dir_ / db::kDatabaseFileName;
  Descriptor file(::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return fail("The vault's database is a link; only the vault's own file is exported");
    return fail(os_error_text(errno));
  }
  // The database changes in place, so it is copied, not linked.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (auto room = room_for_copy(folder_, static_cast<std::uint64_t>(st.st_size)); !room) return room;
  const fs::path copy = folder_ / std::to_string(next_pin());
  if (auto copied = copy_into(file.get(), copy); !copied) return copied;
  database_ = copy;
  fault_point("export.database_copied");
  return {};
}

Status ExportSnapshot::settle(const std::set<std::string>& running_imports) {
  if (auto copied = copy_database(); !copied) return copied;

  // The documents folder as it stands now; one that was replaced since is walked afresh.
  const FolderId before = documents_id_;
  const bool had_documents = documents_ >= 0;
  if (documents_ >= 0) ::close(std::exchange(documents_, -1));
  if (auto opened = open_documents(); !opened) return opened;
  if (documents_ < 0) {
    items_.clear();
    return {};
  }
  if (!had_documents || !(documents_id_ == before)) items_.clear();

  // The items pinned before, by name, to find each again.
  std::vector<std::uint32_t> by_name(items_.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  const auto item_name = [&](std::uint32_t i) { return names_.get(items_[i].name); };
  std::ranges::sort(by_name, {}, item_name);

  std::vector<Item> kept;
  for (const std::string& name : list_folder(documents_)) {
    if (running_imports.contains(name)) continue;
    struct stat st {};
    if (::fstatat(documents_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto found = std::ranges::lower_bound(by_name, std::string_view(name), {}, item_name);
    if (found != by_name.end() && item_name(*found) == name) {
      const Item& item = items_[*found];
      if (item.id == FolderId{st.st_dev, st.st_ino} && item.folder == S_ISDIR(st.st_mode)) {
        kept.push_back(item);
        continue;
      }
    }
    // New since the documents were pinned (an import that finished): pinned now.
    Item item;
    if (auto pinned = pin_item(name, item); !pinned) return pinned;
    kept.push_back(item);
  }
  items_.clear();
  items_.shrink_to_fit();

  // "documents/", the entry of every item in the listing's order, then what lies below each
  // folder, the one listed last first.
  std::size_t count = 1;
  for (const Item& item : kept) count += (item.head != kNone ? 1 : 0) + (item.body_end - item.body_begin);
  order_.reserve(count);
  order_.push_back(add_listed({names_.add("documents/"), kNone, -1, 0}));
  for (const Item& item : kept) {
    if (item.head != kNone) order_.push_back(item.head);
  }
  for (auto item = kept.rbegin(); item != kept.rend(); ++item) {
    for (std::uint32_t i = item->body_begin; i < item->body_end; ++i) order_.push_back(i);
  }
  return {};
}

ExportSnapshot::ExportSnapshot(ExportSnapshot&& other) noexcept
    : data_dir_(std::move(other.data_dir_)),
      folder_(std::exchange(other.folder_, {})),
      pinned_(other.pinned_),
      counted_(other.counted_),
      open_budget_(other.open_budget_),
      held_(std::move(other.held_)),
      documents_(std::exchange(other.documents_, -1)),
      documents_id_(other.documents_id_),
      names_(std::move(other.names_)),
      listed_(std::move(other.listed_)),
      items_(std::move(other.items_)),
      order_(std::move(other.order_)),
      database_(std::move(other.database_)) {
  other.held_.clear();
}

ExportSnapshot::~ExportSnapshot() {
  for (const int fd : held_) ::close(fd);
  if (documents_ >= 0) ::close(documents_);
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

Failure vault_too_large(std::uint64_t entries) {
  return fail("This vault is too large for one backup: it would take at least " + std::to_string(entries) +
              " entries, more than the " + std::to_string(kMaxEntries) +
              " a backup may hold to be restored. Delete documents, then export again");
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
