#pragma once
// The command dispatcher: the one entry from the pages' command bridge into the native side.
//
// The shell hands over each call as (name, arguments, answer). `dispatch_command` returns false when
// the name is not one of the fourteen commands; the shell then answers "Command <name> not found"
// itself (`not_found_text` builds that text). Otherwise the call is taken and `answer` is called
// exactly once, on a worker thread of the dispatcher's own; `dispatch_command` itself never waits
// for a body, so the caller (the shell's main loop) never waits for the database lock. The shell
// posts each answer over to its main loop. The commands that only use the database (the reads, the
// block edits, the deletion, the timeline edits) run one at a time in the order of their calls, on
// a worker of their own. Import, export and restore have workers of their own too, so that long
// work never holds up the window commands and the database commands. When the program ends
// (`shut_down`), queued calls are dropped unanswered.
//
// Arguments are normally a JSON object. A JSON binary value stands for a call whose payload came as
// raw bytes rather than JSON. Keys the command does not use ("state" and "app" included) are ignored.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/app_state.hpp"
#include "lib/shell.hpp"
#include "support/result.hpp"

namespace quorvel {

class WorkerPool;

// The answer of one call: the result as compact JSON text (record keys in their declared order), or
// the command's error text.
using CommandAnswer = std::function<void(Result<std::string>)>;

// Where a command's body runs: on the one worker that takes its calls in order, on any worker, or,
// for the long ones (import, export, restore), on workers apart from the others.
enum class CommandThread { OrderedWorker, Worker, LongTaskWorker };

class Dispatcher {
 public:
  // `workers` threads run the asynchronous commands, and as many more the long ones, besides the one
  // that runs the ordered commands; they start at once and are joined, after the queued tasks have
  // run, when the dispatcher is destroyed.
  Dispatcher(Shell& shell, std::size_t workers);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers the shared state once start-up has opened the vault. Until then the commands that
  // need it answer "state not managed for field `state` on command `<name>`. ...".
  void manage(AppState& state);

  bool dispatch_command(const std::string& name, const nlohmann::json& args, CommandAnswer answer);

  // The program is ending: queued calls are dropped unanswered and later ones are not run; the
  // children that running calls started (the OCR adapter) are stopped, with SIGTERM and, after
  // `child_grace`, SIGKILL. Running bodies then end on their own, answering with an error.
  void shut_down(std::chrono::milliseconds child_grace);
  // No call is running or queued.
  bool idle();

  static std::string not_found_text(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
