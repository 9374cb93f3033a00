#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "lib/quit.hpp"
#include "lib/vault_open.hpp"
#include "security/data_folder_lock.hpp"
#include "support/fault_point.hpp"

namespace quorvel {

void exit_fatal(const std::string& message) {
  flush_output_briefly();
  std::cerr << message << std::endl;
  std::_Exit(101);
}

Status setup_app(AppShell& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) exit_fatal("Failed to get app data dir: " + data_dir.error());
  // One program per data folder. A second start on a session bus has been handed over to the
  // running one before this point; one that gets here while another holds the folder (no session
  // bus, or the other one is on none) ends before it reads, sweeps or writes anything, and before
  // any window shows.
  auto folder_lock = security::lock_data_folder(*data_dir);
  if (!folder_lock) exit_fatal(folder_lock.error());

  // The key derivations take most of the start; the main window's page loads meanwhile.
  std::optional<std::string> fatal;
  std::unique_ptr<AppState> opened;
  app.run_while_pages_load([&] {
    pause_point("startup.opening_vault");
    auto state = open_vault(*data_dir);
    if (state) {
      opened = std::move(*state);
    } else {
      fatal = state.error();
    }
  });
  if (fatal) exit_fatal(*fatal);
  app.manage(std::move(opened));

  if (app.window_exists("main")) {
    app.set_window_event_handler("main",
                                 [&app](WindowEventKind e) { return handle_main_window_event(app, e); });
  }
  if (auto created = app.create_window_with(tray_window_options()); !created) return created;
  app.set_window_event_handler("tray",
                               [&app](WindowEventKind e) { return handle_tray_window_event(app, e); });
  const auto icon = app.context().default_window_icon;
  return app.create_tray_icon("main", icon, kIconSize,
                              [&app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); });
}

RunEventDecision handle_run_event(AppShell& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::ExitRequested:
      return RunEventDecision::PreventExit;
    case RunEventKind::Reopen:
      if (!event.has_visible_windows && app.window_exists("main")) {
        (void)app.show_window("main");
        (void)app.focus_window("main");
      }
      return RunEventDecision::Default;
    case RunEventKind::Other:
      break;
  }
  return RunEventDecision::Default;
}

CloseDecision handle_main_window_event(AppShell& app, WindowEventKind event) {
  if (event != WindowEventKind::CloseRequested) return CloseDecision::Allow;
  (void)app.hide_window("main");
  return CloseDecision::Refuse;
}

CloseDecision handle_tray_window_event(AppShell& app, WindowEventKind event) {
  // A close (Alt+F4 on the focused drop-down) only hides it: the tray icon shows it again later.
  if (event == WindowEventKind::FocusLost || event == WindowEventKind::CloseRequested) {
    (void)app.hide_window("tray");
  }
  return event == WindowEventKind::CloseRequested ? CloseDecision::Refuse : CloseDecision::Allow;
}

void handle_tray_icon_event(AppShell& app, const TrayIconEvent& event) {
  if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left ||
      event.state != ButtonState::Released) {
    return;
  }
  if (!app.window_exists("tray")) return;
  if (auto visible = app.is_window_visible("tray"); visible && *visible) {
    (void)app.hide_window("tray");
    return;
  }
  const ScreenRect icon{event.x, event.y, event.width, event.height};
  const WindowOptions tray = tray_window_options();
  (void)app.move_window(
      "tray", tray_window_position(icon, tray.width, tray.height, app.work_area_at(icon.x, icon.y)));
  (void)app.show_window("tray");
  (void)app.focus_window("tray");
}

}  // namespace quorvel
