#pragma once
// The command dispatcher: the one entry from the pages' command bridge into the native side.
//
// The shell hands over each call as (name, arguments, answer). `dispatch_command` returns false when
// the name is not one of the fourteen commands; the shell then answers "Command <name> not found"
// itself (`not_found_text` builds that text). Otherwise the call is taken and `answer` is called
// exactly once: before `dispatch_command` returns for the eight synchronous commands, or later, on
// a worker thread of the dispatcher's own pool, for the six asynchronous ones. The shell posts an
// answer that arrives on a worker over to its main loop.
//
// Arguments are normally a JSON object. A JSON binary value stands for a call whose payload came as
// raw bytes rather than JSON. Keys the command does not use ("state" and "app" included) are ignored.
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

class Dispatcher {
 public:
  // `workers` threads run the asynchronous commands; they start at once and are joined, after the
  // queued tasks have run, when the dispatcher is destroyed.
  Dispatcher(Shell& shell, std::size_t workers);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers the shared state once start-up has opened the vault. Until then the commands that
  // need it answer "state not managed for field `state` on command `<name>`. ...".
  void manage(AppState& state);

  bool dispatch_command(const std::string& name, const nlohmann::json& args, CommandAnswer answer);

  static std::string not_found_text(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
