// The real OCR adapter killed in the middle of an import, as the out-of-memory killer does: the
// import ends with an error that says so, and none of the adapter's page workers is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/child_process.hpp"
#include "commands/document_import.hpp"
#include "support/document_vault.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

// The first line of a file under /proc, empty when the process is gone.
std::string proc_line(pid_t pid, const char* file) {
  // Entries under /proc go away with their process, so a failed open leaves the stream unreadable
  // and the line empty; both callers that parse "stat" rely on that.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The stat line reads like "812 (python) S 640 ...": from the last ')' four characters on, past ")
// S ", starts the parent id, here 640. The search runs from the end because a process name may
// itself hold spaces or ')'. Gives 0 when the process is gone.
pid_t parent_of(pid_t pid) {
  const std::string stat = proc_line(pid, "stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  return std::stoi(stat.substr(after_name + 4));
}

// The state letter stands two characters after the name's ')'. A zombie keeps its /proc entry
// until it is reaped, so 'Z' counts as ended.
bool runs(pid_t pid) {
  const std::string stat = proc_line(pid, "stat");
  const auto after_name = stat.rfind(')');
  return after_name != std::string::npos && stat[after_name + 2] != 'Z';
}

// Scans /proc once, skipping entries whose names are not all digits. A process may end between the
// reads; its empty lines then fail the match and it is left out.
std::vector<pid_t> children_of(pid_t parent, const std::string& command) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) == parent && proc_line(pid, "comm") == command && runs(pid)) found.push_back(pid);
  }
  return found;
}

TEST(AdapterKilled, TheImportEndsWithTheSignalAndNoWorkerIsLeft) {
  testing::DocumentVault vault;
  const fs::path lease = fs::path(QUORVEL_FIXTURES_DIR) / "scans" / "lease.pdf";
  const fs::path pdf = vault.root() / "many leases.pdf";
  std::vector<std::string> unite = {"/usr/bin/pdfunite"};
  for (int copy = 0; copy < 8; ++copy) unite.push_back(lease.string());
  unite.push_back(pdf.string());
  auto united = run_process(unite);
  ASSERT_TRUE(united && united->success) << (united ? united->err : united.error());

  // The lambda borrows the vault and the path, which are declared earlier and so outlive the
  // future. The future's destructor waits for the thread, so an early return from a failed
  // assertion still waits for the import to end.
  auto importing = std::async(std::launch::async, [&] {
    return import_document(vault.state(), pdf.string(), fs::path(QUORVEL_SOURCE_DIR) / "ocr-adapter");
  });
  // The adapter, once its page workers are reading.
  pid_t adapter = 0;
  std::vector<pid_t> workers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (workers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto adapters = children_of(::getpid(), "python");
    if (adapters.size() == 1) {
      adapter = adapters[0];
      workers = children_of(adapter, "python");
    }
  }
  // This must come before the kill: with no adapter found the id is still 0, and kill(0, ...)
  // would signal the test's own process group.
  ASSERT_GE(workers.size(), 2u) << "the adapter's workers never started";
  ::kill(adapter, SIGKILL);

  ASSERT_EQ(importing.wait_for(std::chrono::seconds(300)), std::future_status::ready)
      << "the import still waits for the killed adapter";
  auto record = importing.get();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "OCR Script failed: the OCR adapter was ended by signal 9 (Killed)");
  // Orphaned workers get a new parent, so they are followed by the ids gathered before the kill
  // and not looked up through the adapter again.
  for (pid_t worker : workers) {
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (runs(worker) && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(runs(worker)) << "worker " << worker << " outlived the adapter";
    // A worker that outlived its wait is ended here so that a failed test leaves none behind.
    if (runs(worker)) ::kill(worker, SIGKILL);
  }
}

}  // namespace
}  // namespace quorvel::commands
