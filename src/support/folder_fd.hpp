#pragma once
// Folders reached and changed through open descriptors, with no symbolic link followed on the way:
// what is checked is what is changed, and a link put in a folder's place leads nowhere.
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// One open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `name` inside the folder `parent` (a descriptor, or AT_FDCWD for a path) as a folder. Fails
// (errno ELOOP or ENOTDIR) when it is a link or not a folder.
Descriptor open_folder_at(int parent, const std::string& name);

// When a new folder's entry in its parent is flushed: at once, or by the caller later, together
// with many others (a whole staged tree is flushed in one pass).
enum class EntryFlush { Now, Later };

// Makes the folder `name` inside `parent` with mode 0700 whatever the umask and, with
// EntryFlush::Now, flushes `parent`, so that the new entry survives a power cut. 0, or the errno
// value (EEXIST when it is there).
int make_private_folder_at(int parent, const std::string& name, EntryFlush flush = EntryFlush::Now);

// The names in the open folder `dir` ("." and ".." left out); none when it cannot be listed, with
// the errno value in `error` when one is given (0 when it was listed).
std::vector<std::string> entry_names(int dir, int* error = nullptr);

// Flushes a folder's entries to disk. 0, or the errno value.
int flush_folder(int fd);

// Removes everything inside the open folder `dir`, depth first, links as links. Entries that cannot
// go are left; the first errno value met is returned (0 when the folder was emptied).
int empty_folder(int dir);

// Removes `name` inside `parent` with everything below it, never following a link. 0 when it is gone
// (or was not there), else the errno value.
int remove_tree_at(int parent, const std::string& name);

}  // namespace quorvel
