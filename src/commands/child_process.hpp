#pragma once
// Running a program as a child process with its standard output and standard error captured whole.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands {

struct ProcessOutput {
  bool success = false;  // exited normally with status 0
  int end_signal = 0;    // the signal that ended it, or 0 when it exited
  std::string out;
  std::string err;
  // Which stream went past its limit, if one did: reading stopped there, the child was killed (with
  // whatever it started), and `out` and `err` hold what came before.
  enum class Stream { None, Out, Err };
  Stream over_limit = Stream::None;
};

// How much of each stream is read at most. Past either limit the child is stopped.
struct OutputLimits {
  std::size_t out = static_cast<std::size_t>(-1);
  std::size_t err = static_cast<std::size_t>(-1);
};

// Starts argv[0] (a path; the search path is not used) with the arguments, the caller's environment
// and working directory and an empty standard input, and waits for it without a time limit. The
// output is read until the child has ended and its pipes are closed; whatever it started and left
// running in its process group gets a short grace to close them and is then killed, so an orphan
// holding the pipes cannot keep the caller waiting. A stream that goes past its limit ends the
// child the same way (see ProcessOutput::over_limit). Fails, with the operating system's
// description, only when the program cannot be started at all.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, OutputLimits limits = {});

// The program is ending: every running child (with whatever it started) is asked to stop with
// SIGTERM, and the ones still running after `grace` are killed. Returns once they are gone, or after
// a second `grace`. From then on `run_process` starts nothing and fails at once.
void stop_child_processes(std::chrono::milliseconds grace);

}  // namespace quorvel::commands
