#include "support/folder_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvel {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor open_folder_at(int parent, const std::string& name) {
  return Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int make_private_folder_at(int parent, const std::string& name, EntryFlush flush) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return errno;
  // The umask can only take bits away, but one that takes the owner's own leaves a folder the
  // program cannot use; the mode is set exactly, through the new folder itself.
  Descriptor made = open_folder_at(parent, name);
  if (!made.ok() || ::fchmod(made.get(), 0700) != 0) return errno;
  return flush == EntryFlush::Now ? flush_folder(parent) : 0;
}

int flush_folder(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::vector<std::string> entry_names(int dir, int* error) {
  std::vector<std::string> names;
  if (error != nullptr) *error = 0;
  // A descriptor of its own: a duplicate would share the read position of earlier listings.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (stream == nullptr) {
    if (error != nullptr) *error = errno;
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

int empty_folder(int dir) {
  int first_error = 0;
  for (const auto& name : entry_names(dir)) {
    const int error = remove_tree_at(dir, name);
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

int remove_tree_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    Descriptor inner = open_folder_at(parent, name);
    if (inner.ok()) (void)empty_folder(inner.get());
  }
  if (::unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace quorvel
