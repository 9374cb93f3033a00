// An export killed at any moment never leaves a file under a backup's name that is not a whole
// backup, and never changes the vault. Each run exports from the vault driver in a child process
// that is killed with SIGKILL at a named fault point, the 1st, 2nd, ... time it is reached, until a
// run gets through; then the destination and the vault are looked at as the user would find them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "hostile_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "export password";

bool whole_archive(const fs::path& archive) {
  const std::string command = "unzip -tqq '" + archive.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::set<std::string> filenames(AppState& state) {
  std::set<std::string> names;
  for (const auto& row : document_rows(state)) names.insert(row.filename);
  return names;
}

class ExportCrash : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    adapter_ = make_adapter_folder(root_ / "adapter");
    // Two documents; the second's page (3 MiB) makes the archive span several writes.
    write_text(root_ / "small-scan.png", "a small page");
    write_text(root_ / "large-scan.png", std::string(3 << 20, 'x'));
    for (const char* source : {"small-scan.png", "large-scan.png"}) {
      auto imported = run({data_dir().string(), "import", (root_ / source).string()});
      ASSERT_TRUE(imported.exited && imported.exit_code == 0) << imported.err;
    }
    auto opened = open_like_start_up(data_dir());
    ASSERT_EQ(opened.error, "");
    key_ = opened.key;
    fs::create_directories(dest());
  }

  fs::path data_dir() const { return root_ / "app.quorvel.vault"; }
  fs::path dest() const { return root_ / "dest"; }

  DriverRun run(const std::vector<std::string>& args, const std::string& fault = {}) {
    return run_driver(args, fault, adapter_, root_ / "runs");
  }

  // What the destination holds: whole backups under backup names, and otherwise only hidden
  // temporary files that say they are partial.
  void check_destination(const std::string& fault) {
    for (const auto& entry : fs::directory_iterator(dest())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("quorvel-backup-")) {
        EXPECT_TRUE(name.ends_with(".vault")) << fault << ": " << name;
        EXPECT_TRUE(whole_archive(entry.path())) << fault << ": " << name << " is not a whole backup";
      } else {
        EXPECT_TRUE(name.starts_with(".quorvel-backup-") && name.ends_with(".partial"))
            << fault << ": left behind " << name;
      }
    }
  }

  // The vault as the next start finds it: its key, both documents, every page, and no private
  // folder of the export.
  void check_vault(const std::string& fault) {
    auto reopened = open_like_start_up(data_dir());
    ASSERT_EQ(reopened.error, "") << fault;
    EXPECT_EQ(reopened.key, key_) << fault;
    EXPECT_EQ(filenames(*reopened.state), (std::set<std::string>{"small-scan.png", "large-scan.png"}))
        << fault;
    EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{}) << fault;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".export-snapshot-"))
          << fault << ": left behind " << entry.path();
    }
  }

  TempDir root_{"quorvel-export-crash"};
  fs::path adapter_;
  SecureBytes key_;
};

TEST_P(ExportCrash, KilledAtEachOccurrenceLeavesNoFalseBackupAndTheVaultWhole) {
  const std::string point = GetParam();
  int killed = 0;
  for (int n = 1; n <= 40; ++n) {
    const std::string fault = point + "@" + std::to_string(n);
    auto exported = run({data_dir().string(), "export", dest().string(), kPassword}, fault);
    check_destination(fault);
    check_vault(fault);
    if (!exported.killed_at_fault()) {
      EXPECT_TRUE(exported.exited && exported.exit_code == 0) << fault << ": " << exported.err;
      const std::string prefix = "export_backup: ";
      ASSERT_TRUE(exported.out.starts_with(prefix)) << exported.out;
      const fs::path archive = nlohmann::json::parse(exported.out.substr(prefix.size())).get<std::string>();
      EXPECT_TRUE(whole_archive(archive));
      break;
    }
    ++killed;
  }
  EXPECT_GE(killed, 1) << point << " was never reached";
}

// A kill once the archive is whole but before it is named leaves it under its temporary name. The
// next export, into that folder or any other, removes it; a file that only looks like one (never
// made by an export, or put in its place since) stays.
using ExportLeftover = ExportCrash;

TEST_F(ExportLeftover, TheNextExportRemovesWhatAKilledOneLeft) {
  const auto partials = [&] {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dest())) {
      if (entry.path().extension() == ".partial") found.insert(entry.path());
    }
    return found;
  };
  const fs::path lookalike = dest() / ".quorvel-backup-1-0123456789ab.partial";
  write_text(lookalike, "not an export's");
  const auto kill_export = [&] {
    const auto before = partials();
    auto killed = run({data_dir().string(), "export", dest().string(), kPassword}, "export.archive_flushed");
    EXPECT_TRUE(killed.killed_at_fault()) << killed.err;
    std::set<fs::path> left;
    for (const fs::path& p : partials()) {
      if (!before.contains(p)) left.insert(p);
    }
    EXPECT_EQ(left.size(), 1u);
    return left.empty() ? fs::path() : *left.begin();
  };

  const fs::path first = kill_export();
  ASSERT_TRUE(whole_archive(first));
  fs::create_directories(root_ / "elsewhere");
  auto next = run({data_dir().string(), "export", (root_ / "elsewhere").string(), kPassword});
  ASSERT_TRUE(next.exited && next.exit_code == 0) << next.err;
  EXPECT_FALSE(fs::exists(first)) << "the leftover of the killed export stayed";
  EXPECT_TRUE(fs::exists(lookalike));

  // A leftover replaced by another file under its name is no longer the export's own.
  const fs::path second = kill_export();
  fs::copy_file(second, root_ / "copy");
  fs::remove(second);
  fs::rename(root_ / "copy", second);
  next = run({data_dir().string(), "export", dest().string(), kPassword});
  ASSERT_TRUE(next.exited && next.exit_code == 0) << next.err;
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(lookalike));
  EXPECT_FALSE(fs::exists(data_dir() / ".export-partial"));
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, ExportCrash,
                         ::testing::Values("export.file_pinned", "export.database_copied",
                                           "export.archive_written", "export.archive_flushed",
                                           "export.archive_named"),
                         fault_point_test_name);

}  // namespace
}  // namespace quorvel::testing
