// The web side of the shell: one web context for every window (one shared web process), the app's
// page scheme and the registered URL schemes, the "ipc" bridge and the script given to every page.
#include <atomic>
#include <memory>
#include <utility>

#include "lib/page_calls.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/main_thread.hpp"
#include "support/fault_point.hpp"

namespace quorvel::gtk {

namespace {

template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

// Given to every page before its own scripts run: alert and confirm become native dialogs, and the
// link clicks that belong to the system's browser or mail program are handed over to it.
constexpr const char* kPageScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var ipc = handlers && handlers.ipc;
  if (!ipc) return;
  // A command's error reaches the page as its text alone, not wrapped in an Error.
  var post = ipc.postMessage.bind(ipc);
  try {
    ipc.postMessage = function (message) {
      return post(message).catch(function (error) {
        throw error instanceof Error ? error.message : error;
      });
    };
  } catch (e) {}
  function call(cmd, args) { return ipc.postMessage({ cmd: cmd, args: args }); }
  function text(value) { return value === undefined ? "" : String(value); }
  window.alert = function (message) {
    call("plugin:dialog|message", { message: text(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return call("plugin:dialog|confirm", { message: text(message) });
  };
  var external = ["http:", "https:", "mailto:", "tel:"];
  document.addEventListener("click", function (event) {
    var target = event.target;
    var link = target && target.closest ? target.closest("a") : null;
    if (!link || !link.href) return;
    var plain = event.button === 0 && !event.metaKey && !event.altKey && link.target === "_blank";
    if (!plain && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (external.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    call("plugin:opener|open_url", { url: url.href }).catch(function (e) { console.error(e); });
  });
})();)JS";

struct ViewRef {
  GtkShell* shell;
  std::string label;
};

void free_view_ref(gpointer data, GClosure*) { delete static_cast<ViewRef*>(data); }

gboolean message_with_reply_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* ref = static_cast<ViewRef*>(data);
  ref->shell->on_page_call(ref->label, nullptr, message, reply);
  return TRUE;
}

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve_app_page(request);
}

void vault_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve_scheme(webkit_uri_scheme_request_get_scheme(request), request);
}

// A window only ever shows the app's own pages: a navigation elsewhere (a file dropped on the window,
// a link the page did not hand to the system) is dropped instead of replacing the app.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (is_local_page(target) || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The automation session asks a web view to close when it ends; the test program then quits, as a
// browser would. Pages themselves cannot close their windows.
void automation_close_cb(WebKitWebView*, gpointer data) { static_cast<GtkShell*>(data)->quit(); }

WebKitWebView* automation_create_view_cb(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->automation_web_view();
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorvel_vault");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", callback(automation_create_view_cb), data);
}

// The body goes to the engine as it is, without a copy: the GBytes owns the buffer and frees it (a
// SecureBytes wipes itself first) when the engine lets go of the response. The request is answered
// on the main thread, so the GBytes is made and released there.
template <class Buffer>
void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, Buffer body) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new Buffer(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Buffer*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void release_reply(WebKitScriptMessageReply* reply) {
  expect_main_thread("WebKitScriptMessageReply");
  webkit_script_message_reply_unref(reply);
}

// Lets go of the engine's script context from an idle turn of the main loop of its own, never from
// inside an event handler or a reply: this program may be its last holder, and the engine does not
// survive its context (and virtual machine) being torn down in the middle of other work, such as a
// dialog's key press whose answer released it.
void release_context(JSCContext* context) {
  expect_main_thread("JSCContext");
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      context, nullptr);
}

// One page call's answer. The command may answer from a worker, and the worker may hold the last
// copy of the channel; the reply and the context are still only used and released on the main
// thread.
//
// The answer's value is made in the script context the message came in, held for as long as the
// call is open: the engine serialises the value in the context that made it, and walking an object
// of another context (and virtual machine) for a reply of this one has crashed it.
class ReplyChannel {
 public:
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply), release_reply),
        context_(JSC_CONTEXT(g_object_ref(context)), release_context) {}

  static void answer(std::shared_ptr<ReplyChannel> self, Result<std::string> result) {
    if (self->answered_.exchange(true)) return;
    post_to_main_thread([channel = std::move(self), result = std::move(result)] {
      if (result) {
        JSCContext* context = channel->context_.get();
        JSCValue* value = jsc_value_new_from_json(context, result->c_str());
        if (value == nullptr) value = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(channel->reply_.get(), value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(channel->reply_.get(), result.error().c_str());
      }
    });
  }

 private:
  MainThreadRef<WebKitScriptMessageReply> reply_;
  MainThreadRef<JSCContext> context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// The web process gives back its caches once it holds more than half of this, and all it can at
// three quarters. The pages' own needs (the app, a few page images) stay well below it.
constexpr guint kWebProcessMemoryLimitMiB = 512;

void GtkShell::setup_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  // The strict threshold first: the conservative one must stay below it, and the engine's default
  // strict threshold is lower than the conservative one wanted here.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
  web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One web process for every window: the windows are related views of the first one.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Every view has these same settings. The pages show still documents: drawn in software they need
  // no GPU surfaces, which in the web process cost more memory than everything else together.
  web_settings_ = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "javascript-can-access-clipboard", TRUE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, app_scheme_cb, this, nullptr);
  for (const auto& [scheme, handler] : config_.uri_schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), vault_scheme_cb, this, nullptr);
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", callback(automation_started_cb), this);
  }
}

WebKitWebView* GtkShell::new_web_view(const std::string& label, bool transparent) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::ipc", callback(message_with_reply_cb),
                        new ViewRef{this, label}, free_view_ref, GConnectFlags{});
  WebKitUserScript* script =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitWebView* related = nullptr;
  if (AppWindow* first = find("main"); first != nullptr) related = first->view;
  // A related view shares the web process of `main` and takes its automation setting from it.
  GObject* object =
      related != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                  content, "settings", web_settings_, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                  content, "is-controlled-by-automation", automation_, "settings",
                                  web_settings_, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(object);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", callback(decide_policy_cb), this);
  if (automation_) g_signal_connect(view, "close", callback(automation_close_cb), this);
  return view;
}

WebKitWebView* GtkShell::automation_web_view() {
  AppWindow* main_window = find("main");
  return main_window != nullptr ? main_window->view : nullptr;
}

void GtkShell::on_page_call(const std::string& label, WebKitWebView*, JSCValue* message,
                            WebKitScriptMessageReply* reply) {
  auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(message));
  PageAnswer answer = [channel](Result<std::string> result) {
    ReplyChannel::answer(channel, std::move(result));
  };

  gchar* text = jsc_value_to_json(message, 0);
  nlohmann::json parsed = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    answer(fail("invalid IPC message: expected an object with a command name"));
    return;
  }
  PageCall call;
  call.window_label = label;
  AppWindow* window = find(label);
  const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
  call.page_url = uri != nullptr ? uri : "";
  call.command = parsed["cmd"].get<std::string>();
  call.args = parsed.contains("args") ? std::move(parsed["args"]) : nlohmann::json::object();
  when_serving([this, call = std::move(call), answer = std::move(answer)] {
    route_page_call(*this, config_, call, answer);
  });
}

void GtkShell::serve_app_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = resolve_asset_request(context_.assets, path != nullptr ? path : "/");
  if (!found) {
    finish(request, 500, {}, Bytes{});
    return;
  }
  finish(request, 200, {{"Content-Type", found->content_type}}, std::move(found->body));
}

namespace {

void release_scheme_request(WebKitURISchemeRequest* request) {
  expect_main_thread("WebKitURISchemeRequest");
  g_object_unref(request);
}

}  // namespace

void GtkShell::serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request) {
  // A request that arrives during start-up is answered once the vault is open. The request is only
  // used and released on the main thread; the reference travels with the work.
  auto held = std::make_shared<MainThreadRef<WebKitURISchemeRequest>>(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), release_scheme_request);
  when_serving([this, scheme, held] {
    const auto handler = config_.uri_schemes.find(scheme);
    if (handler == config_.uri_schemes.end() || !scheme_workers_) {
      finish(held->get(), 404, {}, SecureBytes{});
      return;
    }
    // Reading and decrypting a large page image takes a while: it is done on a worker, so that the
    // windows, the tray and the other requests go on meanwhile; the answer is given on the main thread.
    const char* uri = webkit_uri_scheme_request_get_uri(held->get());
    scheme_workers_->post(
        [this, serve = &handler->second, url = std::string(uri != nullptr ? uri : ""), held] {
          pause_point("vault_request.serving");
          // Every request gets an answer: one whose handler fails in any way is not found.
          auto response = std::make_shared<VaultResponse>();
          try {
            *response = (*serve)(*this, url);
          } catch (...) {
            *response = VaultResponse{};
          }
          post_to_main_thread([held, response] {
            finish(held->get(), response->status, response->headers, std::move(response->body));
          });
        });
  });
}

}  // namespace quorvel::gtk
