#pragma once
// What the crash and secrets tests share: running the vault driver as a child process, a stand-in
// OCR adapter folder, and opening a vault afterwards the way start-up does to check what survived.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "support/adapter_folder.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::testing {

struct DriverRun {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, when it did not exit
  std::string out;
  std::string err;
  bool timed_out = false;  // killed by the test's time limit
  bool killed_at_fault() const { return !exited && signal == 9; }
};

// What a test can add to a driver's run.
struct DriverExtras {
  std::map<std::string, std::string> env;  // added to the driver's environment
  // Standard output goes into a pipe that nobody reads; `on_start` gets the driver's process id and
  // the pipe's reading end (to watch it fill up, or to signal the driver).
  bool unread_stdout = false;
  std::function<void(pid_t, int)> on_start;
  // When more than zero: a driver still running after this long is killed (and marked so).
  std::chrono::seconds limit{0};
  // Another build of the driver to run (the one with the file-call recorder), when not empty.
  std::filesystem::path program;
};

// Runs the vault driver with `args`; `fault` (when not empty) becomes QUORVEL_FAULT_AT and
// `adapter_dir` QUORVEL_OCR_ADAPTER_DIR. `scratch` holds the captured output files.
DriverRun run_driver(const std::vector<std::string>& args, const std::string& fault,
                     const std::filesystem::path& adapter_dir, const std::filesystem::path& scratch,
                     const DriverExtras& extras = {});

// A test name made of a fault point's name (letters and digits kept, everything else '_').
std::string fault_point_test_name(const ::testing::TestParamInfo<const char*>& param);

// Writes `content` as the whole file.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

// The vault opened as at start-up: an interrupted restore finished or taken back, the key from the
// keystore, the database.
struct OpenedVault {
  SecureBytes key;
  std::unique_ptr<AppState> state;
  std::string error;  // why it did not open
};
OpenedVault open_like_start_up(const std::filesystem::path& data_dir);

// Every document row: its file name and page paths (a JSON array, or one plain path for rows
// converted from the older store), and its number of blocks.
struct DocumentRow {
  std::string filename;
  std::vector<std::string> pages;
  long long blocks = 0;
};
std::vector<DocumentRow> document_rows(AppState& state);

// The page paths of the rows that do not open under the vault's key.
std::vector<std::string> unopenable_pages(AppState& state);

// Replaces `to` with a copy of `from` (links copied as links).
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel::testing
