#include "commands/backup/archive_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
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

// A record is a few hundred bytes; anything larger, or not a regular file, is not one of ours.
constexpr std::size_t kMaxRecordSize = 16 * 1024;

std::optional<nlohmann::json> read_record(const fs::path& record) {
  auto text = read_kept_file(record, kMaxRecordSize);
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Removes the temporary file an earlier export recorded, only when it is still the very file that
// export made, then the record.
void remove_recorded_partial(const fs::path& record) {
  if (auto recorded = read_record(record)) {
    const auto path = recorded->find("path");
    const auto device = recorded->find("device");
    const auto inode = recorded->find("inode");
    if (path != recorded->end() && path->is_string() && device != recorded->end() &&
        device->is_number_unsigned() && inode != recorded->end() && inode->is_number_unsigned()) {
      const fs::path partial = path->get<std::string>();
      struct stat st {};
      if (partial.is_absolute() && is_partial_name(partial.filename().string()) &&
          ::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_dev) == device->get<std::uint64_t>() &&
          static_cast<std::uint64_t>(st.st_ino) == inode->get<std::uint64_t>()) {
        ::unlink(partial.c_str());
      }
    }
  }
  ::unlink(record.c_str());
}

}  // namespace

bool is_partial_name(const std::string& name) {
  const std::string_view prefix(kPartialPrefix);
  const std::string_view suffix(kPartialSuffix);
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos || middle.size() - dash - 1 != 12) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  return std::ranges::all_of(middle.substr(0, dash), digit) &&
         std::ranges::all_of(middle.substr(dash + 1), hex);
}

Result<ArchiveFile> ArchiveFile::create(const fs::path& dest_dir, std::int64_t seconds, fs::path record) {
  if (!record.empty()) remove_recorded_partial(record);
  for (;;) {
    const SecureBytes random = security::random_bytes(6);
    const fs::path temporary = dest_dir / (std::string(kPartialPrefix) + std::to_string(seconds) + "-" +
                                           to_hex(random) + kPartialSuffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail("Failed to create backup file: " + os_error_text(errno));
    ArchiveFile file(dest_dir, temporary, fd, seconds);
    if (record.empty()) return file;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("Failed to create backup file: " + os_error_text(errno));
    std::error_code ec;
    const fs::path absolute = fs::absolute(temporary, ec);
    const std::string text = nlohmann::json{{"path", absolute.string()},
                                            {"device", static_cast<std::uint64_t>(st.st_dev)},
                                            {"inode", static_cast<std::uint64_t>(st.st_ino)}}
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto kept = write_file_atomic(record, as_bytes(text), 0600); !kept) {
      return fail("Failed to create backup file: " + kept.error());
    }
    file.record_ = std::move(record);
    return file;
  }
}

void ArchiveFile::drop_record() {
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : record_(std::exchange(other.record_, {})),
      dest_dir_(std::move(other.dest_dir_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      seconds_(other.seconds_) {}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  drop_record();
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
    drop_record();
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
