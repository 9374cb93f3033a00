/*
 * Serves libzip's source protocol from a file descriptor, so that an archive libzip builds lands
 * in a file the caller has opened. libzip calls the callback, which forwards each command to
 * handle_command; writes go through write() into one contiguous buffered run, and flush() puts
 * that run at its file offset. Commit flushes what is left, so the file is complete only after
 * that succeeds. Failures are kept in error_, which libzip fetches with a separate command.
 */
#include "commands/backup/archive_sink.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/fault_point.hpp"

namespace quorvel::commands::backup {

namespace {

// Large enough that libzip's small writes (headers, 8 KiB of data at a time) become few system
// calls; the rewrite of an entry's header after its data mostly lands in the buffer still.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  return static_cast<zip_int64_t>(
      static_cast<ArchiveSink*>(self)->handle_command(data, length, static_cast<int>(command)));
}

}  // namespace

// The error is on the heap because the header only forward-declares its type.
ArchiveSink::ArchiveSink(int fd) : fd_(fd), error_(new zip_error_t) {
  zip_error_init(error_);
  buffer_.reserve(kBufferSize);
}

// Neither flushes the buffer nor closes the descriptor, which stays the caller's.
ArchiveSink::~ArchiveSink() {
  zip_error_fini(error_);
  delete error_;
}

zip_source* ArchiveSink::make_source(zip_error* error) {
  return zip_source_function_create(&callback, this, error);
}

std::int64_t ArchiveSink::failed(int zip_code, int system_code) {
  zip_error_set(error_, zip_code, system_code);
  return -1;
}

bool ArchiveSink::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // pwrite may take only part: with 300 bytes buffered for offset 1000 and 200 taken, the next
    // round writes 100 at 1200.
    const ssize_t n =
        ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(buffer_at_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      zip_error_set(error_, ZIP_ER_WRITE, n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The next run begins where this one ended, so sequential writes carry on without another flush.
  buffer_at_ += buffer_.size();
  buffer_.clear();
  fault_point("export.archive_written");
  return true;
}

bool ArchiveSink::write(const std::uint8_t* data, std::uint64_t length) {
  // The buffer holds one run of the file; a write elsewhere starts a new run.
  if (position_ < buffer_at_ || position_ > buffer_at_ + buffer_.size()) {
    if (!flush()) return false;
    buffer_at_ = position_;
  }
  const std::size_t offset = static_cast<std::size_t>(position_ - buffer_at_);
  // Grows only past the current end: with 500 bytes buffered, 400 written at offset 200 make it
  // 600, while 100 there overwrite in place and keep the tail.
  if (offset + length > buffer_.size()) buffer_.resize(offset + length);
  std::memcpy(buffer_.data() + offset, data, length);
  position_ += length;
  // Rewriting an earlier header must not shrink the length that SEEK_END counts from.
  end_ = std::max(end_, position_);
  if (buffer_.size() >= kBufferSize) return flush();
  return true;
}

std::int64_t ArchiveSink::handle_command(void* data, std::uint64_t length, int command) {
  switch (static_cast<zip_source_cmd_t>(command)) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
      // There is no archive to read yet: libzip starts a new one.
      return failed(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_BEGIN_WRITE:
      buffer_.clear();
      buffer_at_ = position_ = end_ = 0;
      if (::ftruncate(fd_, 0) != 0) return failed(ZIP_ER_WRITE, errno);
      return 0;
    case ZIP_SOURCE_WRITE:
      return write(static_cast<const std::uint8_t*>(data), length) ? static_cast<std::int64_t>(length) : -1;
    case ZIP_SOURCE_SEEK_WRITE: {
      if (length < sizeof(zip_source_args_seek_t)) return failed(ZIP_ER_INVAL, 0);
      const auto* args = static_cast<const zip_source_args_seek_t*>(data);
      std::int64_t base = 0;
      switch (args->whence) {
        case SEEK_SET:
          base = 0;
          break;
        case SEEK_CUR:
          base = static_cast<std::int64_t>(position_);
          break;
        case SEEK_END:
          // The file's own size would not do here, as part of the content may still be in the
          // buffer.
          base = static_cast<std::int64_t>(end_);
          break;
        default:
          return failed(ZIP_ER_INVAL, 0);
      }
      // Refuses a target before the start: from base 100, -100 gives 0 and -101 fails.
      if (args->offset < -base) return failed(ZIP_ER_INVAL, 0);
      position_ = static_cast<std::uint64_t>(base + args->offset);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<std::int64_t>(position_);
    case ZIP_SOURCE_COMMIT_WRITE:
      return flush() ? 0 : -1;
    // Drops only the unflushed bytes; those already in the file stay there.
    case ZIP_SOURCE_ROLLBACK_WRITE:
      buffer_.clear();
      return 0;
    case ZIP_SOURCE_REMOVE:
      buffer_.clear();
      buffer_at_ = position_ = end_ = 0;
      if (::ftruncate(fd_, 0) != 0) return failed(ZIP_ER_WRITE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(error_, data, length);
    // Nothing to release, since the sink belongs to the caller and its destructor frees the error.
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      return failed(ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace quorvel::commands::backup
