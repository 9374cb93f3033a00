#include "support/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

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

Result<OpenedFile> open_regular_file(int dir, const std::filesystem::path& path, std::uint64_t max_size,
                                     LastLink last_link) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (last_link == LastLink::Refused ? O_NOFOLLOW : 0);
  OpenedFile file;
  file.fd = Descriptor(::openat(dir, path.c_str(), flags));
  if (!file.fd.ok()) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) {
    return fail(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  }
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mode = st.st_mode & 07777;
  return file;
}

bool read_exactly_at(int fd, std::uint8_t* out, std::size_t length, off_t offset) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly_at(int fd, std::span<const std::uint8_t> bytes, off_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

template <class Buffer>
Result<Buffer> read_kept(const std::filesystem::path& path, std::size_t limit, int* os_error) {
  if (os_error != nullptr) *os_error = 0;
  auto file = open_regular_file(AT_FDCWD, path, limit);
  if (!file) {
    // The opening refuses a link with ELOOP, whose text speaks of levels of links; and what it
    // found in place of a file already names the path.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (os_error != nullptr) *os_error = err;
      return fail(path.string() + " cannot be read: " + os_error_text(err));
    }
    if (S_ISLNK(st.st_mode)) return fail(path.string() + " is a symbolic link");
    if (file.error().starts_with(path.string())) return file.failure();
    return fail(path.string() + " cannot be read: " + file.error());
  }
  // One byte more than the limit is asked for: a file that grew since the check is refused too.
  Buffer out(limit + 1);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file->fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path.string() + " cannot be read: " + os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  out.resize(done);
  return out;
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path) { return read_whole<Bytes>(path); }
Result<Bytes> read_kept_file(const std::filesystem::path& path, std::size_t limit, int* os_error) {
  return read_kept<Bytes>(path, limit, os_error);
}
Result<SecureBytes> read_kept_file_secure(const std::filesystem::path& path, std::size_t limit,
                                          int* os_error) {
  return read_kept<SecureBytes>(path, limit, os_error);
}
Result<SecureBytes> read_file_secure(const std::filesystem::path& path) {
  return read_whole<SecureBytes>(path);
}

namespace {

// Random names for temporary files beside a destination.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  thread_local std::mt19937_64 names{std::random_device{}()};
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(names());
  return temp;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// Gives the file its content and mode and flushes it to disk. 0 on success, else the errno value.
int fill(int fd, std::span<const std::uint8_t> bytes, unsigned mode) {
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) return errno;
  return 0;
}

// The errno values of a file system that does not offer an operation at all.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

// A file with no name yet in the destination's folder (O_TMPFILE), written and flushed: a crash
// before it is linked into the folder leaves nothing behind, so neither a plaintext seed nor a
// keystore can be left under a temporary name. -1 where the file system has no unnamed files.
int write_unnamed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                  int* error) {
  *error = 0;
  if (injected_failure("files.unnamed_file")) return -1;
  const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (int err = fill(fd, bytes, mode); err != 0) {
    ::close(fd);
    *error = err;
    return -1;
  }
  fault_point("write_file_atomic.before_rename");
  return fd;
}

// Gives an unnamed file the name `path`; fails with EEXIST when the name is taken. 0 or the errno.
int link_unnamed(int fd, const std::filesystem::path& path) {
  if (injected_failure("files.hard_link")) return EPERM;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  return 0;
}

// Writes the bytes into a new temporary file beside `path`, flushed to disk. Its name, or a failure.
// A crash while it is written leaves a file under that name; start-up removes such leftovers.
Result<std::filesystem::path> write_named_temporary(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes, unsigned mode) {
  const std::filesystem::path temp = temporary_name(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  if (int err = fill(fd, bytes, mode); err != 0) {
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

// The whole content under a temporary name beside `path`: an unnamed file linked in once it is
// whole where the file system allows, else a named temporary file.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, unsigned mode) {
  int error = 0;
  const int fd = write_unnamed(path, bytes, mode, &error);
  if (error != 0) return fail(os_error_text(error));
  if (fd >= 0) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::filesystem::path temp = temporary_name(path);
      const int err = link_unnamed(fd, temp);
      if (err == 0) {
        ::close(fd);
        return temp;
      }
      if (err != EEXIST) break;
    }
    ::close(fd);
  }
  return write_named_temporary(path, bytes, mode);
}

// Makes a rename or link in the file's folder durable. A failure means the new name may not survive
// a power loss, so it is the write's failure too.
Status sync_folder_of(const std::filesystem::path& path) {
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  int err = injected_failure("files.rename_noreplace") ? EINVAL : 0;
  if (err == 0) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without the no-replace rename: a hard link fails just the same when the name is
  // taken, and the temporary name is dropped afterwards.
  err = injected_failure("files.hard_link") ? EPERM : 0;
  if (err == 0) {
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return 0;
    }
    err = errno;
  }
  return err;
}

// The last way to create a file without replacing one, for file systems with neither the
// no-replace rename nor hard links (sshfs): the final name itself, created exclusively, written
// and flushed before it is relied on. A failed write removes it again.
Result<bool> create_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(os_error_text(errno));
  }
  int err = fill(fd, bytes, mode);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(os_error_text(err));
  }
  if (auto synced = sync_folder_of(path); !synced) return synced.failure();
  return true;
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
  // An unnamed file linked in under the final name: linking never replaces an existing file.
  int error = 0;
  if (const int fd = write_unnamed(path, bytes, mode, &error); fd >= 0) {
    const int err = link_unnamed(fd, path);
    ::close(fd);
    if (err == 0) {
      if (auto synced = sync_folder_of(path); !synced) return synced.failure();
      return true;
    }
    if (err == EEXIST) return false;
  } else if (error != 0) {
    return fail(os_error_text(error));
  }

  auto temp = write_named_temporary(path, bytes, mode);
  if (!temp) return temp.failure();
  int err = move_without_replacing(*temp, path);
  if (err != 0) ::unlink(temp->c_str());
  if (err == 0) {
    if (auto synced = sync_folder_of(path); !synced) return synced.failure();
    return true;
  }
  if (err == EEXIST) return false;
  if (unsupported(err)) return create_in_place(path, bytes, mode);
  return fail(os_error_text(err));
}

}  // namespace quorvel
