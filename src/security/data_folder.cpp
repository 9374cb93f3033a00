#include "security/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "security/vault_key.hpp"
#include "support/files.hpp"
#include "support/folder_fd.hpp"

namespace quorvel::security {

Status create_data_folder(const std::filesystem::path& folder, EntryFlush flush) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::path target = folder;
  // "a/b/" names the folder "a/b"; its parent is "a".
  if (!target.empty() && !target.has_filename()) target = target.parent_path();
  // Every folder made on the way is private (0700) whatever the umask, the missing parents too (the
  // XDG rules ask this of the data home), and its entry is flushed in its parent before anything is
  // made inside it. Folders that exist are left as they are.
  std::filesystem::path at;
  for (const auto& part : target) {
    const std::filesystem::path parent = at.empty() ? std::filesystem::path(".") : at;
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      // Something that is not a folder where one must be (a file at the data folder's name) is
      // refused here, not found later as a folder that cannot be entered.
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return fail(os_error_text(errno));
    const int err = make_private_folder_at(parent_fd, at.filename().string(), flush);
    ::close(parent_fd);
    if (err != 0 && !(err == EEXIST && std::filesystem::is_directory(at, ec)))
      return fail(os_error_text(err));
  }
  return {};
}

void remove_interrupted_key_writes(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(std::string(kKeystoreFileName) + ".tmp-") &&
        !name.starts_with(std::string(kDeviceSeedFileName) + ".tmp-")) {
      continue;
    }
    std::error_code kind_error;
    if (it->is_symlink(kind_error) || !it->is_regular_file(kind_error)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace quorvel::security
