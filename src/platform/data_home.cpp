#include "platform/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// $HOME when it is an absolute path, else the home folder of the user's account. A relative HOME
// names no folder of its own: taken from the working folder, each folder the program is started in
// would get a vault of its own.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

Result<fs::path> user_data_home() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute()) {
    return fs::path(data).lexically_normal();
  }
  const std::string home = home_folder();
  if (home.empty()) return fail("unknown home directory");
  return (fs::path(home) / ".local" / "share").lexically_normal();
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  auto home = user_data_home();
  if (!home) return home.failure();
  return *home / std::string(identifier);
}

}  // namespace quorvel::platform
