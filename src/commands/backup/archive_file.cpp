#include "commands/backup/archive_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "security/random.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

// Far more than a folder holds backups of one second; past it the folder is taken to be refusing.
constexpr int kMaxNameTries = 10000;

std::string final_name(std::int64_t seconds, int attempt) {
  std::string name = "quorvel-backup-" + std::to_string(seconds);
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name + ".vault";
}

// Moves `from` to `to` unless something exists there: 0, or the errno value (EEXIST when `to` is
// taken).
int move_without_replacing(const fs::path& from, const fs::path& to) {
  const int err = injected_failure("export.no_rename_noreplace")                                     ? EINVAL
                  : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                     : errno;
  if (err == 0) return 0;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename: a hard link fails just the same when the name is
  // taken, and the temporary name is dropped afterwards.
  const int link_error = injected_failure("export.no_hard_links") ? EPERM
                         : ::link(from.c_str(), to.c_str()) == 0  ? 0
                                                                  : errno;
  if (link_error == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (link_error != EPERM && link_error != ENOTSUP && link_error != ENOSYS) return link_error;
  // Neither: the name is looked at first. Only a file made under it in the instant between could be
  // replaced, where claiming the name first would leave an empty file under it after a crash.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return fail(os_error_text(err));
  return {};
}

Failure finalize_failure(int error_number) {
  return fail("Failed to finalize backup archive: " + os_error_text(error_number));
}

}  // namespace

Result<ArchiveFile> ArchiveFile::create(const fs::path& dest_dir, std::int64_t seconds) {
  for (;;) {
    const SecureBytes random = security::random_bytes(6);
    const fs::path temporary = dest_dir / (std::string(kPartialPrefix) + std::to_string(seconds) + "-" +
                                           to_hex(random) + kPartialSuffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return ArchiveFile(dest_dir, temporary, fd, seconds);
    if (errno != EEXIST) return fail("Failed to create backup file: " + os_error_text(errno));
  }
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : dest_dir_(std::move(other.dest_dir_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      seconds_(other.seconds_) {}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<fs::path> ArchiveFile::publish() {
  if (::fsync(fd_) != 0) return finalize_failure(errno);
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0 && errno != EINTR) return finalize_failure(errno);
  fault_point("export.archive_flushed");

  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    const fs::path archive = dest_dir_ / final_name(seconds_, attempt);
    const int err = move_without_replacing(temporary_, archive);
    if (err == EEXIST) continue;
    if (err != 0) return finalize_failure(err);
    temporary_.clear();
    fault_point("export.archive_named");
    if (auto synced = sync_folder(dest_dir_); !synced) {
      // Not known to last: the export fails and leaves nothing, like any other failure.
      ::unlink(archive.c_str());
      return fail("Failed to finalize backup archive: " + synced.error());
    }
    return archive;
  }
  return finalize_failure(EEXIST);
}

}  // namespace quorvel::commands::backup
