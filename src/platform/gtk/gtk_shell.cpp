#include "platform/gtk/gtk_shell.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "lib/page_calls.hpp"
#include "lib/quit.hpp"
#include "platform/data_home.hpp"
#include "platform/gtk/key_focus.hpp"
#include "platform/gtk/main_thread.hpp"
#include "support/fault_point.hpp"

namespace quorvel::gtk {

namespace {

template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

struct WindowRef {
  GtkShell* shell;
  std::string label;
};

void free_window_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  return ref->shell->on_delete_event(ref->label) ? TRUE : FALSE;
}

gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  ref->shell->on_focus_change(ref->label, true);
  return FALSE;
}

gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  ref->shell->on_focus_change(ref->label, false);
  return FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  ref->shell->on_window_destroyed(ref->label);
}

void connect_window(GtkShell* shell, GtkWidget* widget, const char* signal, GCallback handler,
                    const std::string& label) {
  g_signal_connect_data(widget, signal, handler, new WindowRef{shell, label}, free_window_ref,
                        GConnectFlags{});
}

void startup_cb(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->on_startup(); }
void activate_cb(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->on_activate(); }

void quit_action_cb(GSimpleAction*, GVariant*, gpointer data) { static_cast<GtkShell*>(data)->quit(); }

// SIGTERM and SIGINT. The first asks the program to quit through the main loop; while it starts,
// the process ends there and then (the vault's files are only ever written whole, and nothing else
// is open yet), so that a start held up by the key derivation or a keyring prompt does not outlast
// the request. A second one ends the process at once, whatever it is doing.
std::atomic<bool> started_serving{false};
std::atomic<int> quit_signals{0};
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int number) {
  if (quit_signals.fetch_add(1) > 0) {
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  if (!started_serving.load()) ::_exit(0);
  const char byte = 1;
  if (::write(quit_pipe[1], &byte, 1) < 0) {
    // A full pipe already holds a request; nothing else can be done in a signal handler.
  }
}

gboolean quit_pipe_cb(gint fd, GIOCondition, gpointer data) {
  char drained[16];
  while (::read(fd, drained, sizeof drained) > 0) {
  }
  static_cast<GtkShell*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

void watch_quit_signals() {
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// URL of a route of the app's own page ("index.html", "/#/tray", "/#/document/7").
std::string page_url(const std::string& route) {
  std::string url = std::string(kAppScheme) + "://localhost";
  if (!route.starts_with('/')) url += '/';
  return url + route;
}

bool automation_requested() {
#ifdef QUORVEL_ALLOW_TEST_AUTOMATION
  const char* value = std::getenv("QUORVEL_TEST_AUTOMATION");
  return value != nullptr && std::string(value) == "1";
#else
  return false;
#endif
}

}  // namespace

void run_on_main_thread(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  post_to_main_thread([&work, &done] {
    work();
    done.set_value();
  });
  future.wait();
}

GtkShell::GtkShell(ShellConfig config, AppContext context)
    : config_(std::move(config)), context_(std::move(context)), automation_(automation_requested()) {
  const auto flags = automation_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  application_ = gtk_application_new(context_.identifier.c_str(), flags);
  g_signal_connect(application_, "startup", callback(startup_cb), this);
  g_signal_connect(application_, "activate", callback(activate_cb), this);
}

GtkShell::~GtkShell() {
  // Workers finish before the state they borrow goes; the state wipes the vault key.
  dispatcher_.reset();
  scheme_workers_.reset();
  state_.reset();
  if (web_settings_ != nullptr) g_object_unref(web_settings_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
}

int GtkShell::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  guint quit_watch = 0;
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    quit_watch = g_unix_fd_add(quit_pipe[0], G_IO_IN, quit_pipe_cb, this);
    watch_quit_signals();
  }
  const int status = g_application_run(G_APPLICATION(application_), 0, nullptr);
  // Quitting: another SIGTERM or SIGINT from here on ends the process at once.
  if (quit_watch != 0) g_source_remove(quit_watch);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const int exit_status = status != 0 ? status : exit_status_;
  end_quickly(exit_status);
  return exit_status;
}

void GtkShell::end_quickly(int exit_status) {
  // The windows and the tray icon go first, so the program looks gone at once.
  for (auto& [label, window] : windows_) {
    window->handler = nullptr;
  }
  while (!windows_.empty()) {
    GtkWidget* widget = windows_.begin()->second->window;
    windows_.erase(windows_.begin());
    gtk_widget_destroy(widget);
  }
  if (tray_icon_ != nullptr) {
    g_object_unref(tray_icon_);
    tray_icon_ = nullptr;
  }
  // Queued page-image requests are dropped; one being read ends within a moment or is not waited for.
  if (scheme_workers_) scheme_workers_->close();
  if (!dispatcher_) return;
  // Queued commands are dropped and the OCR adapter stopped; the commands that were running then end
  // on their own within a moment (one waiting for the main thread gets it: the loop keeps turning).
  // Those that do not are dropped with the process.
  const auto turn_loop = [] {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // A page-image request still being read counts as a running command: the workers that serve them
  // are joined below only once they have ended.
  end_commands_or_exit(*dispatcher_, state_.get(), exit_status, QuitTimes{kChildGrace, kSettleTime},
                       turn_loop, [this] { return !scheme_workers_ || scheme_workers_->idle(); });
  dispatcher_.reset();
  scheme_workers_.reset();
  state_.reset();  // closes the database and wipes the key
}

void GtkShell::quit() {
  pause_point("quit.main_thread");
  // While the program starts there is nothing to take down in order: it ends here, before the
  // windows are shown, rather than once the start-up (a key derivation, a keyring prompt) is over.
  if (!serving_) exit_now(0);
  g_application_quit(G_APPLICATION(application_));
}

void GtkShell::on_startup() {
  deliver_keys_to_unrealized_focus();
  // The process lives on with every window hidden; only Quit ends it.
  g_application_hold(G_APPLICATION(application_));
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", callback(quit_action_cb), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(application_, "app.quit", accels);
  setup_web_context();
}

void GtkShell::on_activate() {
  if (started_) {
    // A second launch of the program lands here; during start-up it has nothing to show yet.
    if (!serving_) return;
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Reopen, any_window_visible()});
    return;
  }
  started_ = true;
  dispatcher_ = std::make_unique<Dispatcher>(static_cast<Shell&>(*this), 4);
  scheme_workers_ = std::make_unique<WorkerPool>(kSchemeWorkers);
  if (config_.setup) {
    if (auto ready = config_.setup(*this); !ready) {
      exit_fatal("Failed to setup app: error encountered during setup hook: " + ready.error());
    }
  }
  create_configured_windows();
  for (const WindowOptions* options : windows_to_show_) {
    if (AppWindow* window = find(options->label); window != nullptr) {
      gtk_widget_show(window->window);
      if (options->focused) gtk_window_present(GTK_WINDOW(window->window));
    }
  }
  windows_to_show_.clear();
  serving_ = true;
  started_serving = true;
  for (auto& work : std::exchange(held_until_serving_, {})) work();
}

// The configured windows start loading their pages at once but are shown only once setup has
// finished (it opens the vault): a start that fails shows no window.
void GtkShell::create_configured_windows() {
  if (configured_windows_created_) return;
  configured_windows_created_ = true;
  for (const WindowOptions& options : context_.windows) {
    WindowOptions hidden = options;
    hidden.visible = false;
    if (auto created = create_window_with(hidden); !created)
      exit_fatal("Failed to setup app: " + created.error());
    if (options.visible) windows_to_show_.push_back(&options);
  }
}

// The configured windows are created while `work` runs, so that their web process starts and their
// pages load beside it.
void GtkShell::run_while_pages_load(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  create_configured_windows();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

void GtkShell::when_serving(std::function<void()> work) {
  if (serving_) {
    work();
  } else {
    held_until_serving_.push_back(std::move(work));
  }
}

Result<std::filesystem::path> GtkShell::app_data_dir() { return platform::app_data_dir(context_.identifier); }

void GtkShell::manage(std::unique_ptr<AppState> state) {
  if (state_) return;  // the first registration stays
  state_ = std::move(state);
  if (dispatcher_) dispatcher_->manage(*state_);
}

AppWindow* GtkShell::find(const std::string& label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::any_window_visible() const {
  for (const auto& [label, window] : windows_) {
    if (gtk_widget_get_visible(window->window)) return true;
  }
  return false;
}

Status GtkShell::create_window_with(const WindowOptions& options) {
  if (find(options.label) != nullptr)
    return fail("a window with label `" + options.label + "` already exists");
  auto window = std::make_unique<AppWindow>();
  window->label = options.label;
  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_application(gtk_window, application_);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(options.width), static_cast<int>(options.height));
  gtk_window_set_resizable(gtk_window, options.resizable);
  gtk_window_set_decorated(gtk_window, options.decorations);
  gtk_window_set_keep_above(gtk_window, options.always_on_top);
  if (options.always_on_top) gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
  const auto icon = context_.default_window_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(gtk_window, pixbuf);
  g_object_unref(pixbuf);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr) {
      gtk_widget_set_visual(window->window, visual);
    }
    gtk_widget_set_app_paintable(window->window, TRUE);
  }
  window->view = new_web_view(options.label, options.transparent);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));

  connect_window(this, window->window, "delete-event", callback(delete_event_cb), options.label);
  connect_window(this, window->window, "focus-in-event", callback(focus_in_cb), options.label);
  connect_window(this, window->window, "focus-out-event", callback(focus_out_cb), options.label);
  connect_window(this, window->window, "destroy", callback(destroy_cb), options.label);

  webkit_web_view_load_uri(window->view, page_url(options.url).c_str());
  AppWindow* created = window.get();
  windows_.emplace(options.label, std::move(window));
  if (options.visible) {
    gtk_widget_show(created->window);
    if (options.focused) gtk_window_present(gtk_window);
  } else {
    // A hidden window gets its native window now, so its first showing only maps it.
    gtk_widget_realize(created->window);
  }
  return {};
}

bool GtkShell::window_exists(const std::string& label) {
  bool exists = false;
  run_on_main_thread([&] { exists = find(label) != nullptr; });
  return exists;
}

Status GtkShell::with_window(const std::string& label, const std::function<void(AppWindow&)>& act) {
  Status status;
  run_on_main_thread([&] {
    AppWindow* window = find(label);
    if (window == nullptr) {
      status = fail("window not found: " + label);
      return;
    }
    act(*window);
  });
  return status;
}

Status GtkShell::show_window(const std::string& label) {
  return with_window(label, [](AppWindow& window) { gtk_widget_show(window.window); });
}

Status GtkShell::focus_window(const std::string& label) {
  return with_window(label, [](AppWindow& window) {
    gtk_window_present_with_time(GTK_WINDOW(window.window), gtk_get_current_event_time());
  });
}

Status GtkShell::create_window(const WindowSpec& wanted) {
  WindowOptions options{.label = wanted.label,
                        .url = wanted.url,
                        .title = wanted.title,
                        .width = static_cast<double>(wanted.width),
                        .height = static_cast<double>(wanted.height)};
  Status status;
  run_on_main_thread([&] { status = create_window_with(options); });
  return status;
}

Result<bool> GtkShell::is_window_visible(const std::string& label) {
  AppWindow* window = find(label);
  if (window == nullptr) return fail("window not found: " + label);
  return gtk_widget_get_visible(window->window) != FALSE;
}

Status GtkShell::hide_window(const std::string& label) {
  AppWindow* window = find(label);
  if (window == nullptr) return fail("window not found: " + label);
  gtk_widget_hide(window->window);
  return {};
}

Status GtkShell::move_window(const std::string& label, TrayPosition position) {
  AppWindow* window = find(label);
  if (window == nullptr) return fail("window not found: " + label);
  gtk_window_move(GTK_WINDOW(window->window), position.x, position.y);
  return {};
}

std::optional<ScreenRect> GtkShell::work_area_at(double x, double y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, saturating_int32(x), saturating_int32(y));
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return ScreenRect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                    static_cast<double>(area.height)};
}

bool GtkShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  AppWindow* window = find(label);
  if (window == nullptr) return false;
  window->handler = std::move(handler);
  return true;
}

bool GtkShell::on_delete_event(const std::string& label) {
  AppWindow* window = find(label);
  if (window == nullptr || !window->handler) return false;
  return window->handler(WindowEventKind::CloseRequested) == CloseDecision::Refuse;
}

void GtkShell::on_focus_change(const std::string& label, bool focused) {
  AppWindow* window = find(label);
  if (window == nullptr || !window->handler) return;
  (void)window->handler(focused ? WindowEventKind::FocusGained : WindowEventKind::FocusLost);
}

void GtkShell::on_window_destroyed(const std::string& label) {
  if (windows_.erase(label) == 0) return;
  if (windows_.empty() && on_run_event_ &&
      on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, false}) == RunEventDecision::Default) {
    g_application_release(G_APPLICATION(application_));
  }
}

Result<std::unique_ptr<PlatformApp>> build_platform_app_impl(ShellConfig config, AppContext context) {
  // The tray icon (XEmbed) and placing the search window under it need X11; on a Wayland desktop
  // that is XWayland. Other backends remain the fall-back.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  mark_main_thread();
  return std::unique_ptr<PlatformApp>(std::make_unique<GtkShell>(std::move(config), std::move(context)));
}

}  // namespace quorvel::gtk

namespace quorvel {

Result<std::unique_ptr<PlatformApp>> build_platform_app(ShellConfig config, AppContext context) {
  return gtk::build_platform_app_impl(std::move(config), std::move(context));
}

Status ask_running_instance_to_quit(const std::string& identifier) {
  // Registering on the session bus tells whether another instance owns the name; only then is the
  // action sent to it. Nothing of this process is shown; no display is needed.
  GApplication* application = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  Status status;
  if (!g_application_register(application, nullptr, &error)) {
    status = fail(error != nullptr ? error->message : "cannot register on the session bus");
    g_clear_error(&error);
  } else if (g_application_get_is_remote(application)) {
    g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application); bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  g_object_unref(application);
  return status;
}

}  // namespace quorvel
