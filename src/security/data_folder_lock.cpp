#include "security/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "security/data_folder.hpp"
#include "security/private_folder.hpp"
#include "support/files.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

// The open data folder. The lock belongs to this open folder, so the descriptor is not inherited by
// child processes (the OCR adapter): a child outliving the program must not keep the folder locked.
class DataFolderLock {
 public:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  ~DataFolderLock() { ::close(fd_); }
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  int fd_;
};

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

// The locks this process holds, by the folder's identity: a second lock through another open
// file would be refused by the first one, even within one process.
std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<FileIdentity, std::weak_ptr<const DataFolderLock>>& held_locks() {
  static std::map<FileIdentity, std::weak_ptr<const DataFolderLock>> locks;
  return locks;
}

}  // namespace

Result<std::shared_ptr<const DataFolderLock>> lock_data_folder(const fs::path& data_dir) {
  if (auto created = create_data_folder(data_dir); !created)
    return fail("Failed to create app data directory: " + created.error());
  // The lock is on the folder itself, not on a file in it: a file can be removed while the program
  // runs, and a second program would then lock a new one of the same name. The folder locked is
  // the one checked: the user's own, reached through no link as its last step.
  auto own = open_private_folder(data_dir);
  if (!own) return own.failure();
  const int fd = own->release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Failed to lock the app data directory: " + os_error_text(err));
  }

  std::lock_guard guard(held_mutex());
  auto& held = held_locks();
  const FileIdentity identity{st.st_dev, st.st_ino};
  if (auto it = held.find(identity); it != held.end()) {
    if (auto shared = it->second.lock()) {
      ::close(fd);
      return shared;
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail("Quorvel Vault is already running with the data folder " + data_dir.string() +
                  "; only one instance can use it at a time.");
    }
    return fail("Failed to lock the app data directory: " + os_error_text(err));
  }
  auto lock = std::make_shared<const DataFolderLock>(fd);
  held[identity] = lock;
  return lock;
}

}  // namespace quorvel::security
