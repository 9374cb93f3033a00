#include "security/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "security/vault_key.hpp"
#include "support/files.hpp"

namespace quorvel::security {

Status create_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::path target = folder;
  // "a/b/" names the folder "a/b"; its parent is "a".
  if (!target.empty() && !target.has_filename()) target = target.parent_path();
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(target.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(target, ec)) return {};
    return fail(os_error_text(err));
  }
  // The new folder's entry in its parent is made durable before anything is written into it.
  const std::filesystem::path parent_folder = parent.empty() ? std::filesystem::path(".") : parent;
  if (int dir = ::open(parent_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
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
