/*
 * Gathers bytes in memory and sends them to a descriptor at explicit offsets. buffer_at_ divides
 * the output: bytes below it are in the file, bytes from it on are still in the buffer. Writing
 * and copying move that boundary forward, and rewrite uses it to choose where to patch. Nothing
 * flushes on destruction, so the caller has to end with flush().
 */
#include "commands/backup/archive_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

// Headers and small entries gather into few system calls; a piece of a large entry (about a
// mebibyte) goes out on its own.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

Failure write_failure(int error) { return fail(os_error_text(error != 0 ? error : EIO)); }

}  // namespace

ArchiveOutput::ArchiveOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

Result<ArchiveOutput> ArchiveOutput::begin(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail("Failed to create backup file: " + os_error_text(errno));
  return ArchiveOutput(fd);
}

Status ArchiveOutput::flush() {
  if (buffer_.empty()) return {};
  if (!write_exactly_at(fd_, buffer_, static_cast<off_t>(buffer_at_))) return write_failure(errno);
  buffer_at_ += buffer_.size();
  buffer_.clear();
  fault_point("export.archive_written");
  return {};
}

Status ArchiveOutput::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return buffer_.size() == kBufferSize ? flush() : Status{};
  }
  // Held bytes go out first to keep the order. With 1,000,000 held and 100,000 arriving, the sum
  // passes 1,048,576, so the buffer is written and the new bytes start the next one.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (!write_exactly_at(fd_, bytes, static_cast<off_t>(buffer_at_))) return write_failure(errno);
  buffer_at_ += bytes.size();
  fault_point("export.archive_written");
  return {};
}

Status ArchiveOutput::copy_from(int from, std::uint64_t length) {
  for (std::uint64_t done = 0; done < length;) {
    if (auto flushed = flush(); !flushed) return flushed;
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length - done));
    buffer_.resize(chunk);
    // A read that fails without setting errno then leaves zero, which write_failure reports as EIO
    // instead of a stale cause.
    errno = 0;
    if (!read_exactly_at(from, buffer_.data(), chunk, static_cast<off_t>(done))) {
      const int error = errno;
      // The buffer was already resized for the chunk; left so, position() would count bytes that
      // were never read.
      buffer_.clear();
      return write_failure(error);
    }
    done += chunk;
  }
  return flush();
}

Status ArchiveOutput::rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  // The part that lies before the buffer is in the file already; the rest is in the buffer.
  const std::size_t in_file =
      at >= buffer_at_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), buffer_at_ - at));
  if (in_file > 0 && !write_exactly_at(fd_, bytes.first(in_file), static_cast<off_t>(at)))
    return write_failure(errno);
  if (in_file < bytes.size()) {
    // With buffer_at_ 1000, at 990 and 30 bytes, in_file is 10, so the other 20 go to offset 0 of
    // the buffer. The range must end by position().
    const std::size_t offset = static_cast<std::size_t>(at + in_file - buffer_at_);
    std::memcpy(buffer_.data() + offset, bytes.data() + in_file, bytes.size() - in_file);
  }
  return {};
}

}  // namespace quorvel::commands::backup
