// A stand-in for the running application in tests that must watch a whole process: it opens the
// vault in a data folder the way start-up does (finishing an interrupted restore, the key, the
// database) and runs commands through the real dispatcher, printing each answer as the page would
// receive it. Crash tests kill it at a fault point (QUORVEL_FAULT_AT); the secrets test scans what
// it prints. SIGTERM quits it the way it quits the application: the running commands get their
// moment to end, and the process ends without the ones that do not (status 0 either way).
//
//   vault_driver <data folder> start
//   vault_driver <data folder> import <source file>          (adapter: $QUORVEL_OCR_ADAPTER_DIR)
//   vault_driver <data folder> export <destination folder> <password>
//   vault_driver <data folder> restore <archive> <password>
//   vault_driver <data folder> delete <document id>
//
// Exit status 0 when every command answered with a value, 1 when one answered with an error
// (written to standard error), 2 when the vault did not open.
//
// With QUORVEL_CHEAP_KEY_DERIVATION=1 it derives keys at the smallest cost, as the test programs that
// start it do: their vaults open only that way, and a crash test spends its time in the writes.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/quit.hpp"
#include "lib/vault_open.hpp"
#include "support/test_settings.hpp"

namespace {

class NoWindows final : public quorvel::Shell {
 public:
  bool window_exists(const std::string&) override { return false; }
  quorvel::Status show_window(const std::string&) override { return {}; }
  quorvel::Status focus_window(const std::string&) override { return {}; }
  quorvel::Status create_window(const quorvel::WindowSpec&) override { return {}; }
};

// Dispatches one call and waits for its answer, wherever it runs. A SIGTERM meanwhile (blocked in
// every thread, taken here) quits the driver instead.
bool call(quorvel::Dispatcher& dispatcher, quorvel::AppState& state, const std::string& name,
          const nlohmann::json& args) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<quorvel::Result<std::string>> answer;
  dispatcher.dispatch_command(name, args, [&](quorvel::Result<std::string> result) {
    std::lock_guard lock(mutex);
    answer.emplace(std::move(result));
    done.notify_all();
  });
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (answer.has_value()) break;
    }
    const timespec pause{0, 10'000'000};
    if (sigtimedwait(&term, nullptr, &pause) == SIGTERM) {
      const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
      quorvel::end_commands_or_exit(dispatcher, &state, 0,
                                    {std::chrono::milliseconds(500), std::chrono::milliseconds(700)}, wait);
      quorvel::exit_now(0);
    }
  }
  std::unique_lock lock(mutex);
  if (!answer->ok()) {
    std::cerr << name << " failed: " << answer->error() << std::endl;
    return false;
  }
  std::cout << name << ": " << answer->value() << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: vault_driver <data folder> start|import|export|restore|delete ...\n";
    return 64;
  }
  if (const char* cheap = std::getenv("QUORVEL_CHEAP_KEY_DERIVATION"); cheap != nullptr && *cheap == '1') {
    quorvel::use_cheap_key_derivation();
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto state = quorvel::open_vault(args[0]);
  if (!state) {
    std::cerr << state.error() << std::endl;
    return 2;
  }
  NoWindows shell;
  quorvel::Dispatcher dispatcher(shell, 2);
  dispatcher.manage(**state);

  const std::string& action = args[1];
  bool ok = true;
  if (action == "start") {
    ok = call(dispatcher, **state, "get_documents", nlohmann::json::object());
  } else if (action == "import" && args.size() == 3) {
    ok = call(dispatcher, **state, "import_document", {{"sourcePath", args[2]}});
  } else if (action == "export" && args.size() == 4) {
    ok = call(dispatcher, **state, "export_backup", {{"password", args[3]}, {"destDir", args[2]}});
  } else if (action == "restore" && args.size() == 4) {
    ok = call(dispatcher, **state, "import_backup", {{"archivePath", args[2]}, {"password", args[3]}});
  } else if (action == "delete" && args.size() == 3) {
    ok = call(dispatcher, **state, "delete_document", {{"id", std::stoll(args[2])}});
  } else {
    std::cerr << "unknown action " << action << "\n";
    return 64;
  }
  return ok ? 0 : 1;
}
