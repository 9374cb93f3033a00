#pragma once
// What the system's own code (start-up, the window and tray handlers, the page's service calls) asks
// of the desktop platform. A platform backend implements `AppShell`; the commands see only its
// narrower `Shell` face. Every method is called on the platform's main thread unless `Shell` says
// otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"
#include "lib/tray_placement.hpp"
#include "lib/vault_scheme.hpp"
#include "support/result.hpp"

namespace quorvel {

enum class WindowEventKind { CloseRequested, FocusGained, FocusLost, Other };
// What a window-event handler decides about a close request.
enum class CloseDecision { Allow, Refuse };
using WindowEventHandler = std::function<CloseDecision(WindowEventKind)>;

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
  // The icon's rectangle on the screen, top-left corner and size.
  double x = 0, y = 0, width = 0, height = 0;
};
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

enum class RunEventKind { ExitRequested, Reopen, Other };
struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  bool has_visible_windows = false;
};
enum class RunEventDecision { Default, PreventExit };

// A file filter of the open and save dialogs.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FileDialogRequest {
  bool save = false;
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::string default_path;
  std::vector<DialogFilter> filters;
};
enum class MessageDialogKind { Message, Confirm, Ask };
struct MessageDialogRequest {
  MessageDialogKind kind = MessageDialogKind::Message;
  std::string message;
  std::string title;
  std::string level;  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
};

// The answer of one page call: the JSON text of the result, or the error text.
using PageAnswer = std::function<void(Result<std::string>)>;

class AppShell : public Shell {
 public:
  // The per-user application data folder (XDG data folder + identifier).
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  virtual Status create_window_with(const WindowOptions& options) = 0;
  virtual Result<bool> is_window_visible(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status move_window(const std::string& label, TrayPosition position) = 0;
  // The usable area (without panels) of the monitor showing the point, when the platform knows it.
  virtual std::optional<ScreenRect> work_area_at(double x, double y) = 0;
  virtual bool set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;
  virtual Status create_tray_icon(const std::string& id, std::span<const std::uint8_t> rgba, int size,
                                  TrayIconHandler handler) = 0;

  // Native dialogs; the answer arrives later, on the main thread.
  virtual void show_file_dialog(const std::string& parent_label, const FileDialogRequest& request,
                                std::function<void(nlohmann::json)> done) = 0;
  virtual void show_message_dialog(const std::string& parent_label, const MessageDialogRequest& request,
                                   std::function<void(bool)> done) = 0;
  // Hands a URL to the desktop's default application for it.
  virtual Status open_url_externally(const std::string& url) = 0;

  // Runs `work` on a thread of its own and returns when it has finished. The event loop keeps turning
  // meanwhile, so the pages of the windows created so far load, but none is shown and no page call
  // or vault request is answered before start-up has finished.
  virtual void run_while_pages_load(const std::function<void()>& work) = 0;

  // The application's own state, kept for the life of the process.
  virtual const AppContext& context() const = 0;
  virtual void manage(std::unique_ptr<AppState> state) = 0;
  // Also called from the threads that serve the URL schemes: the state is registered before any
  // request is served and stays until they have stopped.
  virtual AppState* state() = 0;
  virtual Dispatcher* dispatcher() = 0;
};

// What `run` configures before the platform builds the application.
struct ShellConfig {
  bool dialog_service = false;
  bool fs_service = false;
  bool opener_service = false;
  bool opener_link_handling = false;
  std::function<Status(AppShell&)> setup;
  // Returns false when the name is not a command (the shell then answers "Command <name> not found").
  std::function<bool(AppShell&, const std::string&, const nlohmann::json&, CommandAnswer)> command_handler;
  // Called on a worker thread of the shell, never on the main thread (reading and decrypting a large
  // file takes a while); the shell gives the response to the web view on its main thread.
  std::map<std::string, std::function<VaultResponse(AppShell&, std::string_view)>> uri_schemes;
};
using RunEventHandler = std::function<RunEventDecision(AppShell&, const RunEvent&)>;

// Built by the platform backend: owns the application, its windows and its event loop.
class PlatformApp {
 public:
  virtual ~PlatformApp() = default;
  // Runs the event loop until the application quits; returns the exit status.
  virtual int run(RunEventHandler on_run_event) = 0;
};

// Implemented by the platform backend that the program links.
Result<std::unique_ptr<PlatformApp>> build_platform_app(ShellConfig config, AppContext context);
// Asks the instance of the application with this identifier that runs in the user's session to
// quit, as its own Quit would; does nothing when none runs. Fails when the session cannot be reached.
Status ask_running_instance_to_quit(const std::string& identifier);

}  // namespace quorvel
