#pragma once
// The desktop platform on Linux: GtkApplication windows with WebKitGTK web views, a GtkStatusIcon
// tray icon and GTK dialogs. All GTK work happens on the main thread; the `Shell` calls that the
// window commands make from worker threads are carried over to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_shell.hpp"
#include "lib/worker_pool.hpp"

namespace quorvel::gtk {

struct AppWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowEventHandler handler;
};

class GtkShell final : public AppShell, public PlatformApp {
 public:
  GtkShell(ShellConfig config, AppContext context);
  ~GtkShell() override;

  // PlatformApp
  int run(RunEventHandler on_run_event) override;

  // Shell (callable from any thread)
  bool window_exists(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status create_window(const WindowSpec& wanted) override;

  // AppShell (main thread)
  Result<std::filesystem::path> app_data_dir() override;
  Status create_window_with(const WindowOptions& options) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status move_window(const std::string& label, TrayPosition position) override;
  std::optional<ScreenRect> work_area_at(double x, double y) override;
  bool set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  Status create_tray_icon(const std::string& id, std::span<const std::uint8_t> rgba, int size,
                          TrayIconHandler handler) override;
  void show_file_dialog(const std::string& parent_label, const FileDialogRequest& request,
                        std::function<void(nlohmann::json)> done) override;
  void show_message_dialog(const std::string& parent_label, const MessageDialogRequest& request,
                           std::function<void(bool)> done) override;
  Status open_url_externally(const std::string& url) override;
  void run_while_pages_load(const std::function<void()>& work) override;
  const AppContext& context() const override { return context_; }
  void manage(std::unique_ptr<AppState> state) override;
  AppState* state() override { return state_.get(); }
  Dispatcher* dispatcher() override { return dispatcher_.get(); }

  // Used by the GTK callbacks.
  void on_startup();
  void on_activate();
  void on_window_destroyed(const std::string& label);
  bool on_delete_event(const std::string& label);
  void on_focus_change(const std::string& label, bool focused);
  void on_page_call(const std::string& label, WebKitWebView* view, JSCValue* message,
                    WebKitScriptMessageReply* reply);
  void on_tray_event(const TrayIconEvent& event);
  void serve_app_page(WebKitURISchemeRequest* request);
  void serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request);
  WebKitWebView* automation_web_view();
  void quit();
  // Runs `work` now when start-up has finished, else as soon as it has (in the order of arrival).
  void when_serving(std::function<void()> work);

 private:
  AppWindow* find(const std::string& label);
  // Runs `act` on the main thread on the window of that label; fails when there is none.
  Status with_window(const std::string& label, const std::function<void(AppWindow&)>& act);
  void setup_web_context();
  void create_configured_windows();
  WebKitWebView* new_web_view(const std::string& label, bool transparent);
  bool any_window_visible() const;
  // After Quit: closes the windows, drops queued commands, stops the OCR adapter and ends the
  // commands still running with the process if they do not end within a moment.
  void end_quickly(int exit_status);

  // How long a stopped OCR adapter gets to end on SIGTERM before it is killed, and how long the
  // commands it served get to finish after that.
  static constexpr std::chrono::milliseconds kChildGrace{500};
  static constexpr std::chrono::milliseconds kSettleTime{700};
  // Page images decrypted at the same time (a document's pages load side by side).
  static constexpr std::size_t kSchemeWorkers = 2;

  ShellConfig config_;
  AppContext context_;
  RunEventHandler on_run_event_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* web_settings_ = nullptr;
  std::map<std::string, std::unique_ptr<AppWindow>> windows_;
  GtkStatusIcon* tray_icon_ = nullptr;
  TrayIconHandler tray_handler_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // The threads that answer the URL-scheme requests (they read the state, so they go before it).
  std::unique_ptr<WorkerPool> scheme_workers_;
  std::unique_ptr<AppState> state_;
  bool started_ = false;
  bool configured_windows_created_ = false;
  std::vector<const WindowOptions*> windows_to_show_;
  bool serving_ = false;
  std::vector<std::function<void()>> held_until_serving_;
  bool automation_ = false;
  int exit_status_ = 0;
};

// Runs `work` on the main thread and waits for its result; runs it in place on the main thread.
void run_on_main_thread(const std::function<void()>& work);

}  // namespace quorvel::gtk
