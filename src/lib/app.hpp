#pragma once
// Start-up and the application's event handlers.
#include <string>

#include "lib/app_shell.hpp"

namespace quorvel {

// The whole program: configures the platform shell, builds the context, runs the event loop.
// Returns the process's exit status (0 after Quit); fatal start-up failures end the process with 101.
// Started as `quorvel_vault --quit` it only asks the running instance, if there is one, to quit.
int run(int argc, char** argv);

// The setup hook: opens the vault and creates the search window and the tray icon.
Status setup_app(AppShell& app);

RunEventDecision handle_run_event(AppShell& app, const RunEvent& event);
CloseDecision handle_main_window_event(AppShell& app, WindowEventKind event);
CloseDecision handle_tray_window_event(AppShell& app, WindowEventKind event);
void handle_tray_icon_event(AppShell& app, const TrayIconEvent& event);

// Writes the message to standard error and ends the process with status 101.
[[noreturn]] void exit_fatal(const std::string& message);

}  // namespace quorvel
