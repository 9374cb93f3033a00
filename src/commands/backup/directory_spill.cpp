/*
 * Gathers directory records in memory and appends them to an unnamed file whenever the next one
 * would not fit. copy_into() flushes the remainder, then copies the file into the archive, so the
 * records come out in the order they were added.
 */
#include "commands/backup/directory_spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr std::size_t kBufferSize = std::size_t{64} << 10;

Failure spill_failure(int error) { return fail(os_error_text(error != 0 ? error : EIO)); }

// A file with no name in `folder`; where the file system makes none, a hidden one whose name is
// removed at once (it reads as an export's leftover for the moment it is there).
Result<Descriptor> unnamed_file(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.ok()) return fd;
  // These errors mean that the file system or kernel lacks O_TMPFILE; others, such as a full disk,
  // would defeat the fallback too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return fail("Failed to create backup file: " + os_error_text(errno));
  std::string pattern = (folder / ".quorvel-backup-directory-XXXXXX.partial").string();
  // The 8 is the length of ".partial", the suffix after the X's.
  fd = Descriptor(::mkostemps(pattern.data(), 8, O_CLOEXEC));
  if (!fd.ok()) return fail("Failed to create backup file: " + os_error_text(errno));
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

DirectorySpill::DirectorySpill(Descriptor fd) : fd_(std::move(fd)) { buffer_.reserve(kBufferSize); }

Result<DirectorySpill> DirectorySpill::create(const std::filesystem::path& folder) {
  auto fd = unnamed_file(folder);
  if (!fd) return fd.failure();
  return DirectorySpill(std::move(*fd));
}

Status DirectorySpill::spill() {
  // spilled_ is also the file offset of the next write, so it advances only after a write
  // succeeds.
  if (!write_exactly_at(fd_.get(), buffer_, static_cast<off_t>(spilled_))) return spill_failure(errno);
  spilled_ += buffer_.size();
  buffer_.clear();
  return {};
}

Status DirectorySpill::add(std::span<const std::uint8_t> record) {
  // Records are never split; one larger than the buffer simply makes it grow.
  if (buffer_.size() + record.size() > kBufferSize) {
    if (auto spilled = spill(); !spilled) return spilled;
  }
  buffer_.insert(buffer_.end(), record.begin(), record.end());
  return {};
}

Status DirectorySpill::copy_into(ArchiveOutput& out) {
  if (auto spilled = spill(); !spilled) return spilled;
  return out.copy_from(fd_.get(), spilled_);
}

}  // namespace quorvel::commands::backup
