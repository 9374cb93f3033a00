/*
 * Starts the program, or with `--quit` as first argument only passes the request to the running
 * instance. Otherwise it fills the shell's configuration, builds the application context on a
 * thread with its own stack size, and gives both to the platform, whose main loop supplies the
 * return value.
 */
#include <iostream>
#include <optional>
#include <string_view>

#include "lib/app.hpp"
#include "lib/stack_thread.hpp"

namespace quorvel {

int run(int argc, char** argv) {
  // The desktop entry's Quit action: the running instance quits; none running is not an error.
  if (argc > 1 && std::string_view(argv[1]) == "--quit") {
    if (auto asked = ask_running_instance_to_quit(kAppIdentifier); !asked) {
      std::cerr << "Failed to ask the running instance to quit: " << asked.error() << std::endl;
      return 1;
    }
    return 0;
  }
  ShellConfig config;
  config.dialog_service = true;
  config.fs_service = true;
  config.opener_service = true;
  config.opener_link_handling = true;
  config.setup = setup_app;
  config.command_handler = [](AppShell& app, const std::string& name, const nlohmann::json& args,
                              CommandAnswer answer) {
    // Without a dispatcher this returns false, and the page is told the command was not found.
    Dispatcher* dispatcher = app.dispatcher();
    return dispatcher != nullptr && dispatcher->dispatch_command(name, args, std::move(answer));
  };
  config.uri_schemes["vault"] = [](AppShell& app, std::string_view url) {
    const AppState* state = app.state();
    return state != nullptr ? handle_vault_request(*state, url) : VaultResponse{};
  };

  // Filled by the other thread through a reference, which works because `run_on_thread_with_stack`
  // joins before it returns.
  std::optional<Result<AppContext>> context;
  if (auto started = run_on_thread_with_stack(
          kContextThreadStack, [&context] { context.emplace(build_app_context(embedded_asset_table())); });
      !started) {
    exit_fatal("unable to create thread with 8MiB stack: " + started.error());
  }
  if (!context || !*context) exit_fatal("Failed to build the application context");

  auto platform = build_platform_app(std::move(config), std::move(context->value()));
  if (!platform) exit_fatal("Failed to build the application: " + platform.error());
  return (*platform)->run(handle_run_event);
}

}  // namespace quorvel
