// Running a child process: its output and how it ended come back once the child itself has ended,
// even when something it started lives on holding its output pipes.
#include "commands/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace quorvel::commands {
namespace {

// Whether the process runs (a zombie waiting for its reaper does not).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return false;
  const auto after_name = text.rfind(')');
  return after_name == std::string::npos || text.substr(after_name + 2, 1) != "Z";
}

// Runs the command on a thread of its own, so that a hang fails the test rather than stalling it.
Result<ProcessOutput> run_or_give_up(const std::vector<std::string>& argv) {
  auto running = std::async(std::launch::async, [argv] { return run_process(argv); });
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting for " << argv.back();
    std::quick_exit(1);  // the thread cannot be abandoned
  }
  return running.get();
}

TEST(ChildProcess, OutputAndEndComeBackWhateverTheChildLeftRunning) {
  struct Case {
    const char* name;
    std::string script;  // run by /bin/sh -c; prints the id of whatever it leaves running, if any
    std::string out;     // standard output after the id line
    bool success;
    int end_signal;
  };
  const std::vector<Case> cases = {
      {"exits normally", "echo 0; echo done", "done\n", true, 0},
      {"exits with a status", "echo 0; echo half >&2; exit 3", "", false, 0},
      {"killed", "echo 0; kill -9 $$", "", false, SIGKILL},
      // A grandchild holding both output pipes open, as a worker of a killed adapter would.
      {"exits leaving a sleeper", "sleep 300 & echo $!; echo done; exit 0", "done\n", true, 0},
      {"killed leaving a sleeper", "sleep 300 & echo $!; kill -9 $$", "", false, SIGKILL},
      {"leaves a sleeper that ignores SIGTERM", "(trap '' TERM; exec sleep 300) & echo $!; exit 1", "", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run_or_give_up({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(done) << done.error();
    const auto line_end = done->out.find('\n');
    ASSERT_NE(line_end, std::string::npos) << done->out;
    const pid_t left = std::stoi(done->out.substr(0, line_end));
    EXPECT_EQ(done->out.substr(line_end + 1), c.out);
    EXPECT_EQ(done->success, c.success);
    EXPECT_EQ(done->end_signal, c.end_signal);
    if (left != 0) {
      // Whatever the child left behind in its process group is ended with it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (runs(left) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(runs(left));
      ::kill(left, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace quorvel::commands
