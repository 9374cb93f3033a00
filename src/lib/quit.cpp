#include "lib/quit.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel {

void flush_output_briefly(std::chrono::milliseconds limit) {
  struct Flag {
    std::mutex mutex;
    std::condition_variable done;
    bool flushed = false;
  };
  // Shared with the flushing thread, which may outlive this call while it waits for a stream.
  auto flag = std::make_shared<Flag>();
  try {
    std::thread([flag] {
      std::fflush(nullptr);
      std::lock_guard lock(flag->mutex);
      flag->flushed = true;
      flag->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: the output is left unwritten rather than waited for
  }
  std::unique_lock lock(flag->mutex);
  flag->done.wait_for(lock, limit, [&] { return flag->flushed; });
}

void exit_now(int status) {
  flush_output_briefly();
  std::_Exit(status);
}

bool end_commands_or_exit(Dispatcher& dispatcher, AppState* state, int status, QuitTimes times,
                          const std::function<void()>& turn_loop, const std::function<bool()>& others_idle) {
  if (state != nullptr) state->begin_quitting();
  dispatcher.shut_down(times.child_grace);
  const auto all_idle = [&] { return dispatcher.idle() && (!others_idle || others_idle()); };
  const auto deadline = std::chrono::steady_clock::now() + times.settle;
  while (!all_idle() && std::chrono::steady_clock::now() < deadline) turn_loop();
  if (all_idle()) return true;
  // A command is still busy (a long copy, a backup), or a page-image request: it is dropped with the
  // process. The key is
  // wiped first (sealing jobs hold copies of their own); an import or restore cut short this way
  // is cleaned up at the next start.
  if (state != nullptr) state->wipe_key_now();
  exit_now(status);
}

}  // namespace quorvel
