#include "lib/quit.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

bool end_commands_or_exit(Dispatcher& dispatcher, AppState* state, int status, QuitTimes times,
                          const std::function<void()>& turn_loop) {
  if (state != nullptr) state->begin_quitting();
  dispatcher.shut_down(times.child_grace);
  const auto deadline = std::chrono::steady_clock::now() + times.settle;
  while (!dispatcher.idle() && std::chrono::steady_clock::now() < deadline) turn_loop();
  if (dispatcher.idle()) return true;
  // A command is still busy (a long copy, a backup): it is dropped with the process. The key is
  // wiped first (sealing jobs hold copies of their own); an import or restore cut short this way
  // is cleaned up at the next start.
  if (state != nullptr) state->wipe_key_now();
  exit_now(status);
}

}  // namespace quorvel
