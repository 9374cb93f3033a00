#pragma once
// How the program ends once it has been asked to quit: the commands still running get a moment to
// end on their own, and when they do not, the process ends without them, never waiting on a worker.
#include <chrono>
#include <functional>

#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace quorvel {

// Writes out what the standard streams still hold, but only if that takes no more than `limit`: a
// pipe nobody reads, or a worker holding a stream's lock while it writes, must not hold the exit up.
void flush_output_briefly(std::chrono::milliseconds limit = std::chrono::milliseconds(200));

// Ends the process with `status` at once: no destructors or exit handlers run, and buffered output
// is written only as `flush_output_briefly` allows.
[[noreturn]] void exit_now(int status);

struct QuitTimes {
  std::chrono::milliseconds child_grace;  // a stopped OCR adapter's time to end before it is killed
  std::chrono::milliseconds settle;       // the running commands' time to end after that
};

// Stops the commands: from now on no import starts writing rows, queued calls are dropped and the
// OCR adapter is stopped. Returns true when every command has ended within the times given, so the
// caller can take the state down in order; otherwise wipes the vault key and ends the process with
// `status`. `turn_loop` runs while it waits (the main loop, for commands waiting on it). Work beside
// the commands (the page-image requests) counts too when `others_idle` is given: it says when that
// work has ended, and a worker still busy at the end of the times is not waited for either.
bool end_commands_or_exit(Dispatcher& dispatcher, AppState* state, int status, QuitTimes times,
                          const std::function<void()>& turn_loop,
                          const std::function<bool()>& others_idle = nullptr);

}  // namespace quorvel
