#include "support/files.hpp"

#include <fcntl.h>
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

Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         unsigned mode) {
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
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // Make the rename itself durable.
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quorvel
