#include "commands/document_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "security/private_folder.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/folder_fd.hpp"

namespace quorvel::commands {

namespace fs = std::filesystem;

namespace {

using Fd = Descriptor;

// The folder that holds `relative`'s last component, reached from `root` with no link followed.
// Sets errno when it cannot be reached.
Fd open_parent(int root, const fs::path& relative) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    if (!current.ok()) break;
    current = open_folder_at(current.get(), part.string());
  }
  return current;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The whole file, when it holds no more than `max_size` bytes (it may have grown since it was
// checked).
Result<Bytes> read_all(int fd, std::uint64_t max_size) {
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= max_size) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      return fail("larger than " + std::to_string(max_size) + " bytes");
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::string temporary_name(const std::string& name) {
  thread_local std::mt19937_64 names{std::random_device{}()};
  return name + ".tmp-" + std::to_string(names());
}

// Whether `folder` (relative) is a folder on the way to one of the kept files.
bool leads_to_kept(const fs::path& folder, const std::set<fs::path>& keep) {
  const std::string prefix = folder.string() + "/";
  for (const auto& kept : keep) {
    if (kept.string().starts_with(prefix)) return true;
  }
  return false;
}

// Sweeps the folder `dir` (`relative` inside the document folder): what is not kept goes, links as
// links. The first entry that cannot go fails the sweep.
Status sweep(int dir, const fs::path& relative, const std::set<fs::path>& keep) {
  int listing_error = 0;
  const std::vector<std::string> names = entry_names(dir, &listing_error);
  if (listing_error != 0) {
    return fail("Failed to remove an unlisted file from the document folder: " +
                os_error_text(listing_error));
  }
  for (const auto& name : names) {
    const fs::path path = relative.empty() ? fs::path(name) : relative / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode) && keep.count(path) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
      Fd inner = open_folder_at(dir, name);
      if (inner.ok()) {
        const bool kept_inside = leads_to_kept(path, keep);
        auto swept = sweep(inner.get(), path, kept_inside ? keep : std::set<fs::path>{});
        if (!swept) return swept;
        if (kept_inside) continue;
      }
    }
    int error = 0;
    if (injected_failure("import.remove_unlisted")) {
      error = EACCES;
    } else if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      error = errno;
    }
    if (error != 0) {
      return fail("Failed to remove an unlisted file from the document folder: " + path.string() + ": " +
                  os_error_text(error));
    }
  }
  return {};
}

}  // namespace

Result<DocumentFolder> DocumentFolder::create(const fs::path& data_dir, const std::string& name) {
  auto documents = security::open_documents_folder(data_dir, true);
  if (!documents) return documents.failure();
  if (const int made = make_private_folder_at(documents->get(), name); made != 0) {
    return fail(os_error_text(made));
  }
  Fd folder = open_folder_at(documents->get(), name);
  struct stat st {};
  if (!folder.ok() || ::fstat(folder.get(), &st) != 0) return fail(os_error_text(errno));
  DocumentFolder made(data_dir / security::kDocumentsFolderName / name, name, documents->release(),
                      folder.release(), st.st_dev, st.st_ino);
  // Marked before anything else is written into it: a start after a crash removes the folder only
  // when it is marked and no row names it. The mark is made durable before the adapter runs (the
  // folder's own entry was flushed into documents/ when it was made), so that a power cut can lose
  // neither once a row names the folder.
  Fd mark(
      ::openat(made.fd_, security::kRemovalMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mark.ok()) return fail(os_error_text(errno));
  mark = Fd();
  if (::fsync(made.fd_) != 0) return fail(os_error_text(errno));
  return made;
}

DocumentFolder::DocumentFolder(DocumentFolder&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      documents_fd_(std::exchange(other.documents_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

DocumentFolder::~DocumentFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (documents_fd_ >= 0) ::close(documents_fd_);
}

bool DocumentFolder::still_in_place() const {
  // The path must lead, through documents/ as it was opened, to the folder as it was made.
  struct stat documents {};
  struct stat held {};
  if (::lstat(path_.parent_path().c_str(), &documents) != 0 || !S_ISDIR(documents.st_mode) ||
      ::fstat(documents_fd_, &held) != 0 || documents.st_dev != held.st_dev ||
      documents.st_ino != held.st_ino) {
    return false;
  }
  struct stat st {};
  return ::fstatat(documents_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == device_ && st.st_ino == inode_;
}

Status DocumentFolder::copy_in(const fs::path& source, const std::string& name) {
  // The user picked the file, a link to it included; a FIFO or a device is refused at once rather
  // than waited on (an import would hold every restore out meanwhile).
  auto from =
      open_regular_file(AT_FDCWD, source, std::numeric_limits<std::uint64_t>::max(), LastLink::Followed);
  if (!from) return from.failure();
  // The copy is the user's alone, and never keeps a set-id or execute bit of its source.
  const mode_t mode = 0600;
  Fd to(::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to.ok()) return fail(os_error_text(errno));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(from->fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (!write_all(to.get(), chunk, static_cast<std::size_t>(n))) return fail(os_error_text(errno));
  }
  if (::fchmod(to.get(), mode) != 0) return fail(os_error_text(errno));
  return {};
}

DocumentFolder::Lookup DocumentFolder::find_file(const fs::path& relative, FileId* id) const {
  Fd parent = open_parent(fd_, relative);
  if (!parent.ok()) return errno == ENOENT ? Lookup::NotRegular : Lookup::Outside;
  struct stat st {};
  if (::fstatat(parent.get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Lookup::NotRegular;
  }
  if (id != nullptr) *id = FileId{st.st_dev, st.st_ino};
  return Lookup::Found;
}

Status DocumentFolder::seal_file(const fs::path& relative, security::KeyView key) {
  const std::string name = relative.filename().string();
  Fd parent = open_parent(fd_, relative);
  if (!parent.ok()) return fail("Failed to read raw asset for encryption: " + os_error_text(errno));
  Bytes blob;
  // Every stored page is the user's alone, whatever mode the adapter gave the image.
  const mode_t mode = 0600;
  {
    // Checked on the descriptor that is read: a page swapped for a FIFO, a device or a link after the
    // adapter's list was checked is refused at once, naming the page.
    auto plain = open_regular_file(parent.get(), name, security::kMaxPageFileSize);
    if (!plain) {
      std::string why = plain.error();
      if (why.starts_with(name + " is ")) why = (path_ / relative).string() + why.substr(name.size());
      return fail("Failed to read raw asset for encryption: " + why);
    }
    auto plaintext = read_all(plain->fd.get(), security::kMaxPageFileSize);
    if (!plaintext) return fail("Failed to read raw asset for encryption: " + plaintext.error());
    blob = security::encrypt_aesgcm(key, *plaintext);
  }
  const std::string temp = temporary_name(name);
  const auto write_failure = [&](int error) {
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return fail("Failed to write encrypted asset: " + os_error_text(error));
  };
  Fd out(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.ok()) return fail("Failed to write encrypted asset: " + os_error_text(errno));
  if (::fchmod(out.get(), mode) != 0 || !write_all(out.get(), blob.data(), blob.size()) ||
      ::fsync(out.get()) != 0) {
    return write_failure(errno);
  }
  fault_point("import.seal_written");
  out = Fd();
  if (::renameat(parent.get(), temp.c_str(), parent.get(), name.c_str()) != 0) return write_failure(errno);
  return {};
}

void DocumentFolder::flush_folders(const std::set<fs::path>& relatives) const {
  std::set<fs::path> folders;
  for (const auto& relative : relatives) folders.insert(relative.parent_path());
  for (const auto& folder : folders) {
    Fd dir = open_parent(fd_, folder / "x");
    if (dir.ok()) ::fsync(dir.get());
  }
}

Status DocumentFolder::remove_all_but(const std::set<fs::path>& keep) {
  std::set<fs::path> kept = keep;
  kept.insert(security::kRemovalMark);
  if (auto swept = sweep(fd_, {}, kept); !swept) return swept;
  // Flushed again: a power cut must not bring the plain copy back under a row that names the folder.
  flush_folders(kept);
  return {};
}

void DocumentFolder::unmark() { ::unlinkat(fd_, security::kRemovalMark, 0); }

void DocumentFolder::remove() {
  (void)empty_folder(fd_);
  if (still_in_place() && ::unlinkat(documents_fd_, name_.c_str(), AT_REMOVEDIR) == 0) ::fsync(documents_fd_);
}

}  // namespace quorvel::commands
