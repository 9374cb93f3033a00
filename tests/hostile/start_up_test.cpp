// Starting on a data folder, as real processes: the folder's path however it was given, and what a
// start does to the vault it finds there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostile_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the rest of the scope in another working folder.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Runs the rest of the scope with no session bus for the programs it starts: no credential store
// and no single-instance name, so the device seed lives in its file alone.
class NoSessionBus {
 public:
  explicit NoSessionBus(const fs::path& nowhere) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
  }
  ~NoSessionBus() {
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(it->path());
  }
  return found;
}

// A data folder given as a relative path: the import's sweep of the document folder compares its
// entries with the page paths it stores, so both must be absolute, or every page is swept away.
TEST(StartUp, ARelativeDataFolderKeepsEveryImportedPage) {
  TempDir root("quorvel-start");
  const fs::path adapter = make_adapter_folder(root / "adapter");
  const fs::path source = root / "scan.json";
  write_text(source, R"({"pages": 2})");

  DriverRun run;
  {
    WorkingFolder here(root.path());
    run = run_driver({"app.quorvel.vault", "import", source.string()}, {}, adapter, root / "runs");
  }
  ASSERT_TRUE(run.exited && run.exit_code == 0) << run.err;

  auto vault = open_like_start_up(root / "app.quorvel.vault");
  ASSERT_EQ(vault.error, "");
  const auto rows = document_rows(*vault.state);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].pages.size(), 2u);
  for (const auto& page : rows[0].pages) {
    EXPECT_TRUE(fs::path(page).is_absolute()) << page;
    EXPECT_TRUE(fs::exists(page)) << "page swept away: " << page;
  }
  EXPECT_EQ(unopenable_pages(*vault.state), std::vector<std::string>{});
  EXPECT_EQ(files_under(root / "app.quorvel.vault" / "documents").size(), 2u);
}

// A vault whose keystore went missing: the start ends with a message naming the file to put back,
// and leaves the vault exactly as it was, so that putting the keystore back opens it again.
TEST(StartUp, AMissingKeystoreBesideTheVaultStopsTheStartAndChangesNothing) {
  TempDir root("quorvel-start");
  const fs::path adapter = make_adapter_folder(root / "adapter");
  const fs::path data = root / "app.quorvel.vault";
  const fs::path source = root / "scan.png";
  write_text(source, "a scan");
  ASSERT_EQ(run_driver({data.string(), "import", source.string()}, {}, adapter, root / "runs").exit_code, 0);
  const std::string keystore = read_text(data / ".keystore");
  const std::string database = read_text(data / "documents.db");
  fs::rename(data / ".keystore", root / "keystore-elsewhere");

  auto refused = run_driver({data.string(), "start"}, {}, adapter, root / "runs");
  EXPECT_TRUE(refused.exited && refused.exit_code == 2) << refused.err;
  EXPECT_NE(refused.err.find((data / ".keystore").string() + " is missing"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(data / ".keystore")) << "a new key was made for the existing vault";
  EXPECT_EQ(read_text(data / "documents.db"), database);

  fs::rename(root / "keystore-elsewhere", data / ".keystore");
  auto vault = open_like_start_up(data);
  ASSERT_EQ(vault.error, "");
  EXPECT_EQ(document_rows(*vault.state).size(), 1u);
  EXPECT_EQ(unopenable_pages(*vault.state), std::vector<std::string>{});
  EXPECT_EQ(read_text(data / ".keystore"), keystore);
}

// Two programs on one data folder, with no session bus to tell them apart: the second start ends
// with a message while the first one's import is in progress, and sweeps and writes nothing (the
// start-up clean-up would otherwise remove the folder of that import).
TEST(StartUp, ASecondProgramOnTheSameDataFolderEndsWithoutTouchingIt) {
  TempDir root("quorvel-start");
  const fs::path adapter = make_adapter_folder(root / "adapter");
  const fs::path data = root / "app.quorvel.vault";
  const fs::path started = root / "adapter-started", go_on = root / "adapter-may-finish";
  const fs::path source = root / "scan.json";
  write_text(source, nlohmann::json{{"started", started.string()}, {"wait_for", go_on.string()}}.dump());

  NoSessionBus no_bus(root / "no-bus");

  DriverRun first;
  std::thread importing([&] {
    first = run_driver({data.string(), "import", source.string()}, {}, adapter, root / "first");
  });
  for (int i = 0; i < 3000 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started)) << "the first program's import never reached the adapter";

  const auto folders_before = files_under(data);
  const std::string keystore = read_text(data / ".keystore");
  auto second = run_driver({data.string(), "start"}, {}, adapter, root / "second");
  EXPECT_TRUE(second.exited && second.exit_code == 2) << second.out << second.err;
  EXPECT_NE(second.err.find("already running with the data folder " + data.string()), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "") << "the second program answered a command";
  EXPECT_EQ(files_under(data), folders_before) << "the second program changed the data folder";
  EXPECT_EQ(read_text(data / ".keystore"), keystore);

  // Removing what is in the folder (a lock file an earlier version used, the seed, anything) does
  // not let a second program in either.
  write_text(data / ".lock", "");
  fs::remove(data / ".lock");
  fs::rename(data / "device_seed", root / "seed-aside");
  auto third = run_driver({data.string(), "start"}, {}, adapter, root / "third");
  EXPECT_TRUE(third.exited && third.exit_code == 2) << third.out << third.err;
  EXPECT_NE(third.err.find("already running with the data folder " + data.string()), std::string::npos)
      << third.err;
  fs::rename(root / "seed-aside", data / "device_seed");

  write_text(go_on, "");
  importing.join();
  EXPECT_TRUE(first.exited && first.exit_code == 0) << first.err;

  // With the first program gone, the folder is free again and its import is whole.
  auto after = run_driver({data.string(), "start"}, {}, adapter, root / "after");
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("\"filename\":\"scan.json\""), std::string::npos) << after.out;
  EXPECT_EQ(files_under(data / "documents").size(), 1u) << "the import's page is missing";
}

// Within one program the lock is shared: opening the vault again (as the start-up and its own
// checks do) is not refused, and the lock outlives neither holder.
TEST(StartUp, TheFolderLockIsSharedWithinOneProgramAndLetGoWithTheVault) {
  TempDir root("quorvel-start");
  const fs::path data = root / "app.quorvel.vault";
  {
    auto first = open_like_start_up(data);
    ASSERT_EQ(first.error, "");
    auto again = open_like_start_up(data);
    EXPECT_EQ(again.error, "");
    auto other = run_driver({data.string(), "start"}, {}, {}, root / "runs");
    EXPECT_EQ(other.exit_code, 2) << "another program opened the folder while this one holds it";
  }
  auto after = run_driver({data.string(), "start"}, {}, {}, root / "runs");
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

std::vector<std::string> temporary_files(const fs::path& data_dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// A first start killed inside the write of the device seed (1) or of the keystore (2), after the
// content is written and before it has its name: no temporary file is left in the data folder
// (it would hold the plaintext seed for good), and the next start makes a whole vault.
class KeyWriteKill : public ::testing::TestWithParam<int> {};

TEST_P(KeyWriteKill, LeavesNoTemporaryFileAndTheNextStartMakesAWholeVault) {
  TempDir root("quorvel-start");
  const fs::path data = root / "app.quorvel.vault";
  NoSessionBus no_bus(root / "no-bus");
  auto killed =
      run_driver({data.string(), "start"}, "write_file_atomic.before_rename@" + std::to_string(GetParam()),
                 {}, root / "runs");
  ASSERT_TRUE(killed.killed_at_fault()) << killed.err;
  EXPECT_EQ(temporary_files(data), std::vector<std::string>{});

  auto next = run_driver({data.string(), "start"}, {}, {}, root / "runs");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(fs::file_size(data / ".keystore"), 76u);
  EXPECT_EQ(temporary_files(data), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SeedThenKeystore, KeyWriteKill, ::testing::Values(1, 2));

// Temporary files that an earlier version left beside the keystore and the seed when it crashed
// are removed by the next start; other files in the folder stay.
TEST(StartUp, LeftoverKeyWritesOfAnEarlierCrashAreRemoved) {
  TempDir root("quorvel-start");
  const fs::path data = root / "app.quorvel.vault";
  ASSERT_EQ(run_driver({data.string(), "start"}, {}, {}, root / "runs").exit_code, 0);
  write_text(data / "device_seed.tmp-4242", std::string(64, 'f'));
  write_text(data / ".keystore.tmp-77", std::string(76, 'k'));
  write_text(data / "notes.tmp-1", "not ours");

  auto next = run_driver({data.string(), "start"}, {}, {}, root / "runs");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(temporary_files(data), std::vector<std::string>{"notes.tmp-1"});
}

}  // namespace
}  // namespace quorvel::testing
