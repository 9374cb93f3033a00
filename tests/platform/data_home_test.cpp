// Where the data folder lies for each setting of the XDG data home and the home folder.
#include "platform/data_home.hpp"

#include <gtest/gtest.h>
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

TEST(DataHome, FollowsTheXdgRulesAndIsAlwaysAbsolute) {
  const fs::path cwd = fs::current_path();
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
      {"relative HOME is taken from the working folder", std::nullopt, "ann",
       cwd / "ann" / ".local" / "share" / "app.quorvel.vault"},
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
