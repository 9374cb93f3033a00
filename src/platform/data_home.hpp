#pragma once
// Where the per-user application data folder lies: the XDG data home joined with the identifier.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace quorvel::platform {

// The user's data home after the XDG base-directory rules: XDG_DATA_HOME when it is set to an
// absolute path, else ".local/share" in the home folder ($HOME when absolute, else the account's
// home folder from the password database). A relative XDG_DATA_HOME is ignored, as
// the rules require: a relative data folder would move with the working folder, and paths stored
// in the vault would stop matching the folder they were made in. The result is always absolute;
// it fails only when no home folder is known.
Result<std::filesystem::path> user_data_home();

// user_data_home() joined with the application identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace quorvel::platform
