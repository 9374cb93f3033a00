// Quitting ends the process whatever its threads are doing: here an import's worker is stuck writing
// the adapter's messages into standard output, a pipe that nobody reads, and holds the stream's
// lock while it waits. The quit must not wait for that stream, which would wait forever. (How soon a
// quit ends the program is the bench's to measure.)
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hostile_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(Quit, EndsWhileAWorkerIsStuckWritingAFullStandardOutput) {
  TempDir root("quorvel-quit");
  const fs::path adapter = make_adapter_folder(root.path() / "adapter");
  const fs::path data_dir = root.path() / "app.quorvel.vault";
  // Far more than a pipe holds: the import echoes it on standard output.
  const fs::path source = root.path() / "noisy.json";
  write_text(source, nlohmann::json({{"stderr", std::string(1 << 20, 'w')}}).dump());

  bool pipe_filled = false;
  DriverExtras extras;
  extras.unread_stdout = true;
  // Only a quit that waits for the stuck stream runs into this.
  extras.limit = std::chrono::seconds(400);
  extras.on_start = [&](pid_t driver, int unread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (::ioctl(unread, FIONREAD, &queued) == 0 && queued >= 65536) {
        pipe_filled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The worker is blocked in the write now (the pipe is full); give it a moment to be sure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(driver, SIGTERM);
  };
  auto run =
      run_driver({data_dir.string(), "import", source.string()}, "", adapter, root.path() / "runs", extras);
  ASSERT_TRUE(pipe_filled) << "standard output never filled up: " << run.err;
  ASSERT_FALSE(run.timed_out) << "the quit waited for the stuck stream";
  EXPECT_TRUE(run.exited && run.exit_code == 0) << "exit " << run.exit_code << ", signal " << run.signal;
}

}  // namespace
}  // namespace quorvel::testing
