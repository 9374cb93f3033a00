// A recording layer under the file calls of the process it is linked into (and of the libraries it
// loads, SQLite's unix VFS among them): every call that changes a file or folder under
// $QUORVEL_FS_RECORD_ROOT, and every flush there, is appended to the log $QUORVEL_FS_RECORD as it
// returns, in one order for all threads. The power-cut test replays the log into the states a disk
// may hold after a cut. Linked into an executable that exports its symbols, these definitions come
// before the C library's (and a sanitizer's) in symbol lookup; each forwards to the next one.
//
// One record: a header line "<op> <fields>" where a path is "<length>:<bytes>", followed by the
// payload bytes its header announces:
//   P <pid>                         a new process begins recording (its descriptors are its own)
//   O <fd> <flags> <kind> <path>    an open; kind c created, f existing file, d folder, t unnamed file
//   F <fd> <size>  + bytes          what an existing file held when it was opened
//   W <fd> <offset> <size> + bytes  a write;  T <fd> <size> a truncation;  S <fd> a flush
//   C <fd>;  D <fd> <new fd>        a close and a duplicate
//   R <flags> <from> <to>;  U <path> (unlink);  X <path> (remove folder);  M <path> (make folder)
//   L <from> <to> (link);  K <fd> <to> (link an open file);  Y (everything flushed)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename F>
F next_definition(F& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
  return slot;
}

#define NEXT(name)                                       \
  static decltype(&::name) next_##name##_slot = nullptr; \
  auto next_##name = next_definition(next_##name##_slot, #name)

constexpr int kMaxFds = 65536;

struct Recorder {
  std::recursive_mutex mutex;
  bool enabled = false;
  pid_t pid = 0;
  int log = -1;
  std::string root;
  std::array<bool, kMaxFds> tracked{};
};

Recorder& recorder() {
  static Recorder* instance = [] {
    auto* made = new Recorder;
    const char* log = std::getenv("QUORVEL_FS_RECORD");
    const char* root = std::getenv("QUORVEL_FS_RECORD_ROOT");
    if (log != nullptr && root != nullptr && *log != '\0' && *root != '\0') {
      NEXT(open);
      made->log = next_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      made->root = root;
      made->pid = ::getpid();
      made->enabled = made->log >= 0;
    }
    return made;
  }();
  return *instance;
}

thread_local bool inside = false;

// Held across the call it records, so the log's order is the order the calls took effect in. A
// child between fork and exec (another process) records nothing and takes no lock.
class Recording {
 public:
  // Only calls that may be recorded take the lock: one blocked on a pipe must not hold up the rest.
  explicit Recording(bool relevant = true)
      : active_(relevant && !inside && recorder().enabled && ::getpid() == recorder().pid) {
    if (!active_) return;
    recorder().mutex.lock();
    inside = true;
    static bool announced = false;
    if (!announced) {
      announced = true;
      emit("P " + std::to_string(recorder().pid));
    }
  }
  ~Recording() {
    if (!active_) return;
    inside = false;
    recorder().mutex.unlock();
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  bool active() const { return active_; }

  static void emit(const std::string& header, const void* payload = nullptr, std::size_t size = 0) {
    NEXT(write);
    std::string record = header + "\n";
    record.append(static_cast<const char*>(payload), payload == nullptr ? 0 : size);
    const char* at = record.data();
    std::size_t left = record.size();
    while (left > 0) {
      const ssize_t n = next_write(recorder().log, at, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::abort();  // a recording with a hole would replay into states that never were
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  bool active_;
};

std::string encoded(const std::string& path) { return std::to_string(path.size()) + ":" + path; }

// The absolute path `name` means relative to `dirfd`, or "" when it cannot be told.
std::string absolute(int dirfd, const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '/') return name;
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (::getcwd(base, sizeof base) == nullptr) return {};
  } else {
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
    if (n <= 0) return {};
    base[n] = '\0';
  }
  return std::string(base) + "/" + name;
}

bool under_root(const std::string& path) {
  const std::string& root = recorder().root;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool path_under_root(int dirfd, const char* name) {
  if (!recorder().enabled) return false;
  const std::string path = absolute(dirfd, name);
  return !path.empty() && under_root(path);
}

bool either_under_root(int from_dir, const char* from, int to_dir, const char* to) {
  return path_under_root(from_dir, from) || path_under_root(to_dir, to);
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxFds && recorder().tracked[static_cast<std::size_t>(fd)]; }
void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFds) recorder().tracked[static_cast<std::size_t>(fd)] = on;
}

void record_file_content(int fd, const std::string& path) {
  NEXT(open);
  NEXT(close);
  const int copy = next_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::string content;
  if (copy >= 0) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(copy, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(chunk, static_cast<std::size_t>(n));
    }
    next_close(copy);
  }
  Recording::emit("F " + std::to_string(fd) + " " + std::to_string(content.size()), content.data(),
                  content.size());
}

int after_open(int dirfd, const char* name, int flags, int fd, bool existed) {
  if (fd < 0) return fd;
  const int saved = errno;
  const std::string path = absolute(dirfd, name);
  if (!path.empty() && under_root(path)) {
    struct stat st {};
    char kind = 'f';
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      kind = 't';
    } else if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      kind = 'd';
    } else if (!existed) {
      kind = 'c';
    }
    track(fd, true);
    Recording::emit("O " + std::to_string(fd) + " " + std::to_string(flags) + " " + kind + " " +
                    encoded(path));
    if (kind == 'f') record_file_content(fd, path);
  } else {
    track(fd, false);
  }
  errno = saved;
  return fd;
}

bool exists_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                    : 0;
}

void record_write(int fd, off_t offset, const void* data, ssize_t written) {
  if (written <= 0) return;
  Recording::emit("W " + std::to_string(fd) + " " + std::to_string(offset) + " " + std::to_string(written),
                  data, static_cast<std::size_t>(written));
}

void record_path(char op, int dirfd, const char* name) {
  const std::string path = absolute(dirfd, name);
  if (!path.empty() && under_root(path)) Recording::emit(std::string(1, op) + " " + encoded(path));
}

void record_two_paths(const std::string& header, int from_dir, const char* from, int to_dir, const char* to) {
  const std::string a = absolute(from_dir, from);
  const std::string b = absolute(to_dir, to);
  if ((!a.empty() && under_root(a)) || (!b.empty() && under_root(b)))
    Recording::emit(header + " " + encoded(a) + " " + encoded(b));
}

int open_at(int dirfd, const char* name, int flags, mode_t mode) {
  NEXT(openat);
  Recording recording(recorder().enabled && under_root(absolute(dirfd, name)));
  const bool existed = recording.active() && (flags & O_CREAT) != 0 ? exists_at(dirfd, name) : true;
  const int fd = next_openat(dirfd, name, flags, mode);
  if (!recording.active()) return fd;
  return after_open(dirfd, name, flags, fd, existed);
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, name, flags, mode);
}
int openat(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(dirfd, name, flags, mode);
}
// What a fortified build calls for an open without a mode.
int __open_2(const char* name, int flags) { return open_at(AT_FDCWD, name, flags, 0); }
int __openat_2(int dirfd, const char* name, int flags) { return open_at(dirfd, name, flags, 0); }
int creat(const char* name, mode_t mode) {
  return open_at(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// A write at the file's position, which has moved past it by now. A number that is tracked but has
// no position is no longer the file it was (closed where this library does not see it, and reused by
// a pipe or a socket): what goes there is not on the disk, and the number is forgotten.
static void record_sequential_write(int fd, ssize_t n, const void* data) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < n) {
    track(fd, false);
    return;
  }
  record_write(fd, end - n, data, n);
}

ssize_t write(int fd, const void* data, size_t size) {
  NEXT(write);
  Recording recording(tracked(fd));
  const ssize_t n = next_write(fd, data, size);
  if (recording.active() && tracked(fd) && n > 0) {
    const int saved = errno;
    record_sequential_write(fd, n, data);
    errno = saved;
  }
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  NEXT(pwrite);
  Recording recording(tracked(fd));
  const ssize_t n = next_pwrite(fd, data, size, offset);
  if (recording.active() && tracked(fd)) record_write(fd, offset, data, n);
  return n;
}

static std::string gathered(const struct iovec* parts, int count, ssize_t n) {
  std::string data;
  for (int i = 0; i < count && static_cast<ssize_t>(data.size()) < n; ++i) {
    data.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  data.resize(static_cast<std::size_t>(n));
  return data;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  NEXT(writev);
  Recording recording(tracked(fd));
  const ssize_t n = next_writev(fd, parts, count);
  if (recording.active() && tracked(fd) && n > 0) {
    const int saved = errno;
    const std::string data = gathered(parts, count, n);
    record_sequential_write(fd, n, data.data());
    errno = saved;
  }
  return n;
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  NEXT(pwritev);
  Recording recording(tracked(fd));
  const ssize_t n = next_pwritev(fd, parts, count, offset);
  if (recording.active() && tracked(fd) && n > 0) {
    const std::string data = gathered(parts, count, n);
    record_write(fd, offset, data.data(), n);
  }
  return n;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                        unsigned flags) {
  NEXT(copy_file_range);
  Recording recording(tracked(out));
  const off64_t in_at = in_offset != nullptr ? *in_offset : ::lseek(in, 0, SEEK_CUR);
  const ssize_t n = next_copy_file_range(in, in_offset, out, out_offset, size, flags);
  if (recording.active() && tracked(out) && n > 0) {
    const int saved = errno;
    std::string data(static_cast<std::size_t>(n), '\0');
    NEXT(pread64);
    if (next_pread64(in, data.data(), data.size(), in_at) != n) std::abort();
    const off64_t out_at = out_offset != nullptr ? *out_offset - n : ::lseek(out, 0, SEEK_CUR) - n;
    record_write(out, out_at, data.data(), n);
    errno = saved;
  }
  return n;
}

int ftruncate(int fd, off_t size) {
  NEXT(ftruncate);
  Recording recording(tracked(fd));
  const int rc = next_ftruncate(fd, size);
  if (recording.active() && tracked(fd) && rc == 0)
    Recording::emit("T " + std::to_string(fd) + " " + std::to_string(size));
  return rc;
}

static int flushed(int fd, int rc) {
  if (rc == 0) Recording::emit("S " + std::to_string(fd));
  return rc;
}
int fsync(int fd) {
  NEXT(fsync);
  Recording recording(tracked(fd));
  const int rc = next_fsync(fd);
  return recording.active() ? flushed(fd, rc) : rc;
}
int fdatasync(int fd) {
  NEXT(fdatasync);
  Recording recording(tracked(fd));
  const int rc = next_fdatasync(fd);
  return recording.active() ? flushed(fd, rc) : rc;
}
void sync() {
  NEXT(sync);
  Recording recording;
  next_sync();
  if (recording.active()) Recording::emit("Y");
}
int syncfs(int fd) {
  NEXT(syncfs);
  Recording recording;
  const int rc = next_syncfs(fd);
  if (recording.active() && rc == 0) Recording::emit("Y");
  return rc;
}

int close(int fd) {
  NEXT(close);
  Recording recording(tracked(fd));
  const bool was = tracked(fd);
  const int rc = next_close(fd);
  if (recording.active() && was) {
    track(fd, false);
    Recording::emit("C " + std::to_string(fd));
  }
  return rc;
}

static int after_dup(int fd, int copy) {
  if (copy < 0) return copy;
  if (tracked(copy) && copy != fd) Recording::emit("C " + std::to_string(copy));
  track(copy, tracked(fd));
  if (tracked(fd)) Recording::emit("D " + std::to_string(fd) + " " + std::to_string(copy));
  return copy;
}
int dup(int fd) {
  NEXT(dup);
  Recording recording(tracked(fd));
  const int copy = next_dup(fd);
  return recording.active() ? after_dup(fd, copy) : copy;
}
int dup2(int fd, int to) {
  NEXT(dup2);
  Recording recording(tracked(fd) || tracked(to));
  const int copy = next_dup2(fd, to);
  return recording.active() ? after_dup(fd, copy) : copy;
}
int dup3(int fd, int to, int flags) {
  NEXT(dup3);
  Recording recording(tracked(fd) || tracked(to));
  const int copy = next_dup3(fd, to, flags);
  return recording.active() ? after_dup(fd, copy) : copy;
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  NEXT(fcntl);
  if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return next_fcntl(fd, command, argument);
  Recording recording(tracked(fd));
  const int copy = next_fcntl(fd, command, argument);
  return recording.active() ? after_dup(fd, copy) : copy;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  NEXT(renameat2);
  Recording recording(either_under_root(from_dir, from, to_dir, to));
  const int rc = next_renameat2(from_dir, from, to_dir, to, flags);
  if (recording.active() && rc == 0)
    record_two_paths("R " + std::to_string(flags), from_dir, from, to_dir, to);
  return rc;
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  NEXT(renameat);
  Recording recording(either_under_root(from_dir, from, to_dir, to));
  const int rc = next_renameat(from_dir, from, to_dir, to);
  if (recording.active() && rc == 0) record_two_paths("R 0", from_dir, from, to_dir, to);
  return rc;
}
int rename(const char* from, const char* to) {
  NEXT(rename);
  Recording recording(either_under_root(AT_FDCWD, from, AT_FDCWD, to));
  const int rc = next_rename(from, to);
  if (recording.active() && rc == 0) record_two_paths("R 0", AT_FDCWD, from, AT_FDCWD, to);
  return rc;
}

int unlinkat(int dirfd, const char* name, int flags) {
  NEXT(unlinkat);
  Recording recording(path_under_root(dirfd, name));
  const int rc = next_unlinkat(dirfd, name, flags);
  if (recording.active() && rc == 0) record_path((flags & AT_REMOVEDIR) != 0 ? 'X' : 'U', dirfd, name);
  return rc;
}
int unlink(const char* name) {
  NEXT(unlink);
  Recording recording(path_under_root(AT_FDCWD, name));
  const int rc = next_unlink(name);
  if (recording.active() && rc == 0) record_path('U', AT_FDCWD, name);
  return rc;
}
int rmdir(const char* name) {
  NEXT(rmdir);
  Recording recording(path_under_root(AT_FDCWD, name));
  const int rc = next_rmdir(name);
  if (recording.active() && rc == 0) record_path('X', AT_FDCWD, name);
  return rc;
}
int remove(const char* name) {
  NEXT(remove);
  Recording recording(path_under_root(AT_FDCWD, name));
  struct stat st {};
  const bool folder = recording.active() && ::lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
  const int rc = next_remove(name);
  if (recording.active() && rc == 0) record_path(folder ? 'X' : 'U', AT_FDCWD, name);
  return rc;
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  NEXT(mkdirat);
  Recording recording(path_under_root(dirfd, name));
  const int rc = next_mkdirat(dirfd, name, mode);
  if (recording.active() && rc == 0) record_path('M', dirfd, name);
  return rc;
}
int mkdir(const char* name, mode_t mode) {
  NEXT(mkdir);
  Recording recording(path_under_root(AT_FDCWD, name));
  const int rc = next_mkdir(name, mode);
  if (recording.active() && rc == 0) record_path('M', AT_FDCWD, name);
  return rc;
}

// The C library makes the folder inside, past this layer.
char* mkdtemp(char* pattern) {
  NEXT(mkdtemp);
  Recording recording(path_under_root(AT_FDCWD, pattern));
  char* made = next_mkdtemp(pattern);
  if (recording.active() && made != nullptr) record_path('M', AT_FDCWD, made);
  return made;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  NEXT(linkat);
  Recording recording(true);
  const int rc = next_linkat(from_dir, from, to_dir, to, flags);
  if (!recording.active() || rc != 0) return rc;
  const std::string self = "/proc/self/fd/";
  int fd = -1;
  if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0') {
    fd = from_dir;
  } else if (std::strncmp(from, self.c_str(), self.size()) == 0) {
    fd = std::atoi(from + self.size());
  }
  if (fd >= 0) {
    const std::string target = absolute(to_dir, to);
    if (tracked(fd) || under_root(target)) Recording::emit("K " + std::to_string(fd) + " " + encoded(target));
  } else {
    record_two_paths("L", from_dir, from, to_dir, to);
  }
  return rc;
}
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

// The 64-bit names are the same calls here.
int open64(const char* name, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* name, int flags, ...) __attribute__((alias("openat")));
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) __attribute__((alias("pwrite")));
int ftruncate64(int fd, off_t size) __attribute__((alias("ftruncate")));
int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
int __open64_2(const char* name, int flags) __attribute__((alias("__open_2")));
int __openat64_2(int dirfd, const char* name, int flags) __attribute__((alias("__openat_2")));

}  // extern "C"
