#include "security/data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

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
  return {};
}

}  // namespace quorvel::security
