// Starting on a data folder, as real processes: the folder's path however it was given, and what a
// start does to the vault it finds there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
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
  const fs::path adapter = make_stand_in_adapter(root / "adapter");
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
  const fs::path adapter = make_stand_in_adapter(root / "adapter");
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
  const fs::path adapter = make_stand_in_adapter(root / "adapter");
  const fs::path data = root / "app.quorvel.vault";
  const fs::path started = root / "adapter-started", go_on = root / "adapter-may-finish";
  const fs::path source = root / "scan.json";
  write_text(source, nlohmann::json{{"started", started.string()}, {"wait_for", go_on.string()}}.dump());

  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = old_bus != nullptr ? old_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);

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

  write_text(go_on, "");
  importing.join();
  EXPECT_TRUE(first.exited && first.exit_code == 0) << first.err;

  // With the first program gone, the folder is free again and its import is whole.
  auto after = run_driver({data.string(), "start"}, {}, adapter, root / "after");
  if (old_bus != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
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

}  // namespace
}  // namespace quorvel::testing
