// The vault key never reaches a core file: a program that crashes while it holds the key (an import
// in progress) leaves no core with the key in it, and the quit that ends the process without
// waiting for its jobs wipes their copies of the key too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hostile_support.hpp"
#include "support/document_vault.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the rest of the scope with core files of any size allowed, in another working folder.
class CoreFilesAllowed {
 public:
  explicit CoreFilesAllowed(const fs::path& folder) : old_folder_(fs::current_path()) {
    ::getrlimit(RLIMIT_CORE, &old_limit_);
    rlimit unlimited = old_limit_;
    unlimited.rlim_cur = unlimited.rlim_max;
    ::setrlimit(RLIMIT_CORE, &unlimited);
    fs::current_path(folder);
  }
  ~CoreFilesAllowed() {
    fs::current_path(old_folder_);
    ::setrlimit(RLIMIT_CORE, &old_limit_);
  }

 private:
  fs::path old_folder_;
  rlimit old_limit_{};
};

std::vector<fs::path> core_files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("core")) found.push_back(entry.path());
  }
  return found;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Why core files of a crashing child cannot be looked at here, or nothing when they can: the
// kernel must write them into the working folder, which a plain shell that crashes shows.
std::string why_no_core_files(const fs::path& scratch) {
  const std::string pattern = read_text("/proc/sys/kernel/core_pattern");
  if (pattern.starts_with("|") || pattern.find('/') != std::string::npos)
    return "core files go elsewhere (core_pattern " + pattern + ")";
  const fs::path control = scratch / "control";
  fs::create_directories(control);
  {
    CoreFilesAllowed allowed(control);
    if (std::system("sh -c 'kill -SEGV $$' 2>/dev/null") == -1) return "no shell to start";
  }
  if (core_files_in(control).empty()) return "a crashing shell leaves no core file here";
  return "";
}

TEST(CoreFile, AProgramThatCrashesDuringAnImportLeavesNoCoreWithTheKey) {
  TempDir root("quorvel-core");
  if (const std::string why = why_no_core_files(root.path()); !why.empty()) GTEST_SKIP() << why;
  const fs::path adapter = make_adapter_folder(root / "adapter");
  const fs::path data = root / "app.quorvel.vault";
  const fs::path started = root / "adapter-started", go_on = root / "adapter-may-finish";
  const fs::path source = root / "scan.json";
  write_text(source, nlohmann::json{{"started", started.string()}, {"wait_for", go_on.string()}}.dump());
  const fs::path crash_folder = root / "crash";
  fs::create_directories(crash_folder);

  std::atomic<pid_t> driver{0};
  DriverExtras extras;
  // The sanitizers of a test build would handle the signal themselves and turn core files off.
  std::string sanitizer_options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  extras.env["ASAN_OPTIONS"] = sanitizer_options + ":disable_coredump=0:handle_segv=0:detect_leaks=0";
  extras.on_start = [&](pid_t pid, int) { driver = pid; };
  DriverRun run;
  {
    CoreFilesAllowed allowed(crash_folder);
    std::thread importing([&] {
      run = run_driver({data.string(), "import", source.string()}, {}, adapter, root / "runs", extras);
    });
    for (int i = 0; i < 30000 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool reached = fs::exists(started);
    if (driver != 0) ::kill(driver, reached ? SIGSEGV : SIGKILL);
    importing.join();
    write_text(go_on, "");
    ASSERT_TRUE(reached) << "the import never reached the adapter: " << run.err;
  }
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGSEGV);

  auto vault = open_like_start_up(data);
  ASSERT_EQ(vault.error, "");
  const std::string key(vault.key.begin(), vault.key.end());
  std::string hex = to_hex(vault.key), upper_hex = hex;
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), ::toupper);
  for (const fs::path& core : core_files_in(crash_folder)) {
    const std::string dump = read_text(core);
    EXPECT_FALSE(contains(dump, key)) << core << " holds the vault key";
    EXPECT_FALSE(contains(dump, hex) || contains(dump, upper_hex)) << core << " holds the key in hexadecimal";
  }
}

// The quit that cannot wait for a running import wipes the key and the copy the import seals
// with, before the process ends.
TEST(CoreFile, WipingTheKeyWipesTheCopiesJobsHold) {
  DocumentVault vault;
  auto copy = vault.state().sealing_key();
  ASSERT_TRUE(copy);
  ASSERT_EQ(to_hex(*copy), to_hex(SecureBytes(vault.key().begin(), vault.key().end())));
  vault.state().wipe_key_now();
  EXPECT_EQ(*copy, SecureBytes(security::kKeySize, 0));
  EXPECT_FALSE(vault.state().sealing_key()) << "a copy handed out after the wipe";
}

}  // namespace
}  // namespace quorvel::testing
