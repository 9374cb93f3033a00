// Where the data folder lies for each setting of the XDG data home and the home folder.
#include "platform/data_home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nothing, unsets) a variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The home folder of the account running the tests, as the password database has it.
fs::path account_home() {
  std::vector<char> buffer(1 << 16);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return {};
  return fs::path(found->pw_dir).lexically_normal();
}

TEST(DataHome, FollowsTheXdgRulesAndIsAlwaysAbsolute) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"absolute XDG_DATA_HOME", "/srv/data", "/home/ann", "/srv/data/app.quorvel.vault"},
      {"absolute XDG_DATA_HOME with a trailing slash", "/srv/data/", "/home/ann",
       "/srv/data/app.quorvel.vault"},
      {"relative XDG_DATA_HOME is ignored", "share", "/home/ann", "/home/ann/.local/share/app.quorvel.vault"},
      {"dot-relative XDG_DATA_HOME is ignored", "./data", "/home/ann",
       "/home/ann/.local/share/app.quorvel.vault"},
      {"empty XDG_DATA_HOME", "", "/home/ann", "/home/ann/.local/share/app.quorvel.vault"},
      {"unset XDG_DATA_HOME", std::nullopt, "/home/ann", "/home/ann/.local/share/app.quorvel.vault"},
      {"relative HOME gives the account's home folder", std::nullopt, "ann",
       account_home() / ".local" / "share" / "app.quorvel.vault"},
      {"dot-relative HOME gives the account's home folder", "", "./ann",
       account_home() / ".local" / "share" / "app.quorvel.vault"},
  };
  for (const auto& c : cases) {
    ScopedVariable data("XDG_DATA_HOME", c.xdg_data_home);
    ScopedVariable home("HOME", c.home);
    auto dir = app_data_dir("app.quorvel.vault");
    ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error();
    EXPECT_EQ(*dir, c.expected) << c.name;
    EXPECT_TRUE(dir->is_absolute()) << c.name;
  }
}

// A relative home names no folder of its own: the data folder must not move with the folder the
// program was started in.
TEST(DataHome, RelativeHomeDoesNotDependOnTheWorkingFolder) {
  ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  ScopedVariable home("HOME", "ann");
  const fs::path start = fs::current_path();
  auto first = app_data_dir("app.quorvel.vault");
  fs::current_path("/");
  auto second = app_data_dir("app.quorvel.vault");
  fs::current_path(start);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
}

TEST(DataHome, WithoutHomeTheAccountsHomeFolderServes) {
  ScopedVariable data("XDG_DATA_HOME", "relative/data");
  ScopedVariable home("HOME", std::nullopt);
  auto dir = app_data_dir("app.quorvel.vault");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(dir->is_absolute()) << *dir;
  EXPECT_EQ(dir->filename(), "app.quorvel.vault");
  EXPECT_EQ(dir->parent_path().filename(), "share");
}

}  // namespace
}  // namespace quorvel::platform
