#include "support/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "support/fault_point.hpp"

namespace quorvel {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may not live in the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

namespace {

template <class Buffer>
Result<Buffer> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  Buffer out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      secure_wipe(chunk, sizeof chunk);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  secure_wipe(chunk, sizeof chunk);
  ::close(fd);
  return out;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path) { return read_whole<Bytes>(path); }
Result<SecureBytes> read_file_secure(const std::filesystem::path& path) {
  return read_whole<SecureBytes>(path);
}

namespace {

// Writes the bytes into a new temporary file beside `path`, flushed to disk. Its name, or a failure.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, unsigned mode) {
  thread_local std::mt19937_64 names{std::random_device{}()};
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(names());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  fault_point("write_file_atomic.before_rename");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return temp;
}

// Makes a rename or link in the file's folder durable. A failure means the new name may not survive
// a power loss, so it is the write's failure too.
Status sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(os_error_text(errno));
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

// Moves `temp` to `path` unless something exists there. 0 on success, else the errno value
// (EEXIST when `path` was taken).
int move_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without the no-replace rename: a hard link fails just the same when the name is
  // taken, and the temporary name is dropped afterwards.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         unsigned mode) {
  auto temp = write_temporary(path, bytes, mode);
  if (!temp) return temp.failure();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return fail(os_error_text(err));
  }
  return sync_folder_of(path);
}

Result<bool> create_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                unsigned mode) {
  auto temp = write_temporary(path, bytes, mode);
  if (!temp) return temp.failure();
  int err = move_without_replacing(*temp, path);
  if (err != 0) {
    ::unlink(temp->c_str());
    if (err == EEXIST) return false;
    return fail(os_error_text(err));
  }
  if (auto synced = sync_folder_of(path); !synced) return synced.failure();
  return true;
}

}  // namespace quorvel
