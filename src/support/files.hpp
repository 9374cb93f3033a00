#pragma once
// Whole-file reads and writes that report the operating system's description of a failure.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "support/folder_fd.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel {

// The operating system's description of an errno value.
std::string os_error_text(int error_number);

Result<Bytes> read_file(const std::filesystem::path& path);
Result<SecureBytes> read_file_secure(const std::filesystem::path& path);

// A regular file opened for reading, with what fstat said of that descriptor.
struct OpenedFile {
  Descriptor fd;
  std::uint64_t size = 0;
  unsigned mode = 0;  // the permission bits
};

// Whether the last component of the path may be a symbolic link.
enum class LastLink { Refused, Followed };

// Opens a file that was found on disk, trusting nothing about it: opened once, without blocking
// (a FIFO or a device put in its place answers at once instead of holding the caller), checked with
// fstat on that descriptor, and read only through it. Fails unless it is a regular file of at most
// `max_size` bytes: with the operating system's description when it cannot be opened, else with
// "<path> is not a regular file" or "<path> is larger than <n> bytes". `dir` is a folder's
// descriptor a relative path is taken from (or AT_FDCWD).
Result<OpenedFile> open_regular_file(int dir, const std::filesystem::path& path, std::uint64_t max_size,
                                     LastLink last_link = LastLink::Refused);

// Reads a file the program keeps in a folder of its own (the data folder), trusting nothing about
// what is found there: it is opened without following a link and without waiting on a FIFO's
// writer, checked to be a regular file on the open descriptor, and read only up to `limit` bytes.
// The failure text names the file and what was found ("<path> is a symbolic link", "... is not a
// regular file", "... is larger than N bytes") or "<path> cannot be read: " and the system's text;
// `os_error` receives the errno value when nothing can be found at the path (ENOENT when missing).
Result<Bytes> read_kept_file(const std::filesystem::path& path, std::size_t limit, int* os_error = nullptr);
Result<SecureBytes> read_kept_file_secure(const std::filesystem::path& path, std::size_t limit,
                                          int* os_error = nullptr);

// Reads exactly `length` bytes of the open file at `offset`, without moving its file position; false
// on an error or when the file ends sooner.
bool read_exactly_at(int fd, std::uint8_t* out, std::size_t length, off_t offset);
// Writes all the bytes into the open file at `offset`, without moving its file position; false with
// errno set on an error (EIO when the file takes nothing more).
bool write_exactly_at(int fd, std::span<const std::uint8_t> bytes, off_t offset);

// Writes the bytes as the file's whole content through a temporary file in the same folder that is
// flushed and renamed over the destination, so the destination holds either its old content or the
// whole new content, never a part. The new file gets `mode`; on failure the temporary is removed.
// Success means the folder's new entry was flushed too; when that flush fails the write fails, though
// the destination may already show the new content.
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0644);

// Like write_file_atomic, but only when nothing exists at `path` yet: the file appears whole or not
// at all, and an existing file (made by another process a moment ago, say) is never replaced. True
// when the file was created, false when something was already there (left untouched). The content
// is written into a file with no name that is linked in once whole, so a crash leaves nothing;
// where the file system cannot do that, through a temporary name, and where it has neither the
// no-replace rename nor hard links, by creating the final name exclusively and flushing it.
Result<bool> create_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                unsigned mode = 0644);

}  // namespace quorvel
