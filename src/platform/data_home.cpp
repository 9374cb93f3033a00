#include "platform/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// $HOME, or the home folder of the user's account when it is unset or empty.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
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
  // A relative home has no meaning of its own; it is taken from the folder the program started in,
  // once, so that every path the vault stores is absolute.
  std::error_code ec;
  fs::path absolute_home = fs::absolute(home, ec);
  if (ec) return fail("unknown home directory: " + ec.message());
  return (absolute_home / ".local" / "share").lexically_normal();
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  auto home = user_data_home();
  if (!home) return home.failure();
  return *home / std::string(identifier);
}

}  // namespace quorvel::platform
