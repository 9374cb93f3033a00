// Ending the program while commands run: queued calls are dropped, the OCR adapter is stopped (also
// one that ignores SIGTERM), and the running import ends on its own. Each case runs in a process of
// its own, because once stopped, a process starts no more adapters.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/child_process.hpp"
#include "lib/dispatcher.hpp"
#include "support/document_vault.hpp"
#include "support/no_windows_shell.hpp"

namespace quorvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Inside the child process: a failed requirement ends it with status 1 and the reason.
void require(bool condition, const std::string& reason) {
  if (condition) return;
  std::fprintf(stderr, "requirement failed: %s\n", reason.c_str());
  std::_Exit(1);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

void quit_during_imports() {
  testing::DocumentVault vault;
  testing::NoWindows shell;
  Dispatcher dispatcher(shell, 1);
  dispatcher.manage(vault.state());
  ::setenv("QUORVEL_OCR_ADAPTER_DIR", vault.stand_in_adapter().c_str(), 1);

  // One import whose adapter hangs and ignores SIGTERM, and one queued behind it.
  const fs::path hung_pid = vault.root() / "hung.pid";
  const fs::path queued_pid = vault.root() / "queued.pid";
  std::ofstream(vault.root() / "hung.png")
      << json({{"ignore_sigterm", true}, {"pid_file", hung_pid.string()}, {"sleep", 600}}).dump();
  std::ofstream(vault.root() / "queued.png") << json({{"pid_file", queued_pid.string()}}).dump();
  std::mutex mutex;
  std::vector<Result<std::string>> answers;
  for (const char* name : {"hung.png", "queued.png"}) {
    const bool taken = dispatcher.dispatch_command(
        "import_document", {{"sourcePath", (vault.root() / name).string()}}, [&](Result<std::string> result) {
          std::lock_guard lock(mutex);
          answers.push_back(std::move(result));
        });
    require(taken, "import not taken");
  }
  require(wait_until([&] { return fs::exists(hung_pid); }, std::chrono::seconds(60)),
          "the adapter never started");
  const pid_t adapter = read_pid(hung_pid);

  dispatcher.shut_down(std::chrono::milliseconds(200));
  require(::kill(adapter, 0) != 0 && errno == ESRCH, "the hung adapter still runs after the stop");
  require(wait_until([&] { return dispatcher.idle(); }, std::chrono::seconds(300)),
          "a command is still running");
  {
    std::lock_guard lock(mutex);
    require(answers.size() == 1, "answers: " + std::to_string(answers.size()) + ", expected the running one");
    require(!answers[0], "the cut-short import reported success");
  }
  require(!fs::exists(queued_pid), "the queued import ran");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(vault.documents_dir(), ignored)) {
    require(false, "the cut-short import left " + entry.path().string());
  }
  // Nothing starts after the stop.
  auto later = commands::run_process({"/bin/sleep", "60"});
  require(!later, "a child started after the stop");
  std::_Exit(0);
}

TEST(Shutdown, StopsTheAdapterDropsQueuedCallsAndLetsTheRunningImportEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_during_imports(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel
