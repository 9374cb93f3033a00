/*
 * Takes one page call through its checks and on to the code that answers it. `route_page_call`
 * refuses over-deep arguments, then asks the permission table, then splits: a name without
 * "plugin:" goes to the configured command handler, the others to the service named before the
 * bar. The parsers turn loosely typed JSON into request structs, with defaults for what is absent
 * or of the wrong type. A dialog answers later, through a callback holding its own copy of
 * `answer`; the other services answer before they return.
 */
#include "lib/page_calls.hpp"

#include <memory>
#include <optional>

#include "lib/permissions.hpp"
#include "support/json_depth.hpp"
#include "support/utf8.hpp"

namespace quorvel {

namespace {

using nlohmann::json;

// A key that is absent, null or of another type yields the fallback instead of a throw: {"title":
// 5} reads as no title. An empty string counts as a value and is returned.
std::string string_or(const json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The answer's JSON text. Texts that are not UTF-8 cannot be written as JSON; they are replaced
// rather than let the writer throw inside a GTK callback, which would end the program.
Result<std::string> json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first path in the dialog's answer (one path, a list of them, or nothing) that is not UTF-8.
std::optional<std::string> non_utf8_path(const json& chosen) {
  if (chosen.is_string()) {
    const auto& path = chosen.get_ref<const std::string&>();
    if (!is_valid_utf8(path)) return path;
  } else if (chosen.is_array()) {
    for (const auto& entry : chosen) {
      if (auto found = non_utf8_path(entry)) return found;
    }
  }
  return std::nullopt;
}

// The page gets paths as JSON text, which holds only UTF-8: a file whose name (or folder) is in
// another encoding, common on old disks and archives, cannot travel to it under its real name, and
// any other spelling would name another file. The page is told so and shows it to the user.
Result<std::string> file_dialog_answer(const json& chosen) {
  // Has to run before `json_text`, whose replacement of bad bytes would turn the path into a
  // different one without an error.
  if (auto path = non_utf8_path(chosen)) {
    return fail(
        "The name of the chosen file is not valid UTF-8, so it cannot be opened: " + utf8_lossy(*path) +
        ". Rename the file (and any folder on its path whose name shows \uFFFD) and choose it again.");
  }
  return json_text(chosen);
}

void answer_app_service(AppShell& app, const std::string& command, const PageAnswer& answer) {
  const AppContext& context = app.context();
  if (command == "name") return answer(json_text(context.product_name));
  if (command == "version") return answer(json_text(context.version));
  if (command == "identifier") return answer(json_text(context.identifier));
  answer(fail("plugin:app|" + command + " is not supported by this desktop shell"));
}

// The file-system service has an empty scope: no path is reachable through it.
void answer_fs_service(const json& args, const PageAnswer& answer) {
  std::string path = string_or(args, "path");
  // A string `rid` stands in for a missing path in the refusal; a numeric one reads as empty and
  // gets the general text.
  if (path.empty()) path = string_or(args, "rid");
  answer(fail(path.empty() ? std::string("forbidden path: the file-system scope allows no path")
                           : "forbidden path: " + path + " (the file-system scope allows no path)"));
}

void answer_dialog_service(AppShell& app, const PageCall& call, const std::string& command,
                           const PageAnswer& answer) {
  if (command == "open" || command == "save") {
    app.show_file_dialog(call.window_label, parse_file_dialog_options(call.args, command == "save"),
                         [answer](json chosen) { answer(file_dialog_answer(chosen)); });
    return;
  }
  // The table from `build_permission_authority` grants only ask, confirm and message besides open
  // and save, so what is left over here is ask.
  const MessageDialogKind kind = command == "message"   ? MessageDialogKind::Message
                                 : command == "confirm" ? MessageDialogKind::Confirm
                                                        : MessageDialogKind::Ask;
  app.show_message_dialog(call.window_label, parse_message_dialog_args(call.args, kind),
                          [answer, kind](bool yes) {
                            // A plain message has no choice to report, so the page gets null
                            // whatever `yes` holds.
                            answer(kind == MessageDialogKind::Message ? json_text(nullptr) : json_text(yes));
                          });
}

void answer_opener_service(AppShell& app, const PageCall& call, const std::string& command,
                           const PageAnswer& answer) {
  if (command != "open_url") {
    answer(fail("plugin:opener|" + command + " is not supported by this desktop shell"));
    return;
  }
  const std::string url = string_or(call.args, "url");
  if (url.empty()) return answer(fail("missing required key url"));
  // The permission table has only allowed the command; the address itself is held against the
  // opener's scope here, before the system gets it.
  if (!opener_url_allowed(app.context().permissions, url)) {
    return answer(fail("Not allowed to open url " + url));
  }
  if (auto opened = app.open_url_externally(url); !opened) return answer(opened.failure());
  answer(json_text(nullptr));
}

}  // namespace

// The URL must end or go on with a slash right after the host: "/x" there passes, ".x" or ":80"
// does not.
bool is_local_page(std::string_view url) {
  const std::string origin = std::string(kAppScheme) + "://localhost";
  return url == origin || url.starts_with(origin + "/");
}

FileDialogRequest parse_file_dialog_options(const json& args, bool save) {
  FileDialogRequest request;
  request.save = save;
  // `contains` is asked first because `operator[]` on a const object requires the key to exist.
  const json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
  request.multiple = !save && bool_or(options, "multiple", false);
  request.directory = !save && bool_or(options, "directory", false);
  request.title = string_or(options, "title");
  request.default_path = string_or(options, "defaultPath");
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const json& filter : options["filters"]) {
      // Entries of the wrong type are dropped one by one: {"name": "Docs", "extensions": ["pdf",
      // 7]} becomes Docs with pdf alone.
      DialogFilter parsed{string_or(filter, "name"), {}};
      if (filter.is_object() && filter.contains("extensions") && filter["extensions"].is_array()) {
        for (const json& ext : filter["extensions"]) {
          if (ext.is_string()) parsed.extensions.push_back(ext.get<std::string>());
        }
      }
      request.filters.push_back(std::move(parsed));
    }
  }
  return request;
}

MessageDialogRequest parse_message_dialog_args(const json& args, MessageDialogKind kind) {
  MessageDialogRequest request;
  request.kind = kind;
  request.message = string_or(args, "message");
  request.title = string_or(args, "title");
  request.level = string_or(args, "kind", "info");
  // The inner call supplies the fallback: okLabel counts only when okButtonLabel is absent or not
  // a string, and with neither the label is empty.
  request.ok_label = string_or(args, "okButtonLabel", string_or(args, "okLabel"));
  request.cancel_label = string_or(args, "cancelButtonLabel", string_or(args, "cancelLabel"));
  return request;
}

void route_page_call(AppShell& app, const ShellConfig& config, const PageCall& call, PageAnswer answer) {
  const std::string& name = call.command;
  if (json_nested_deeper_than(call.args, kMaxJsonDepth)) {
    answer(fail("invalid IPC message: arguments nested deeper than " + std::to_string(kMaxJsonDepth) +
                " levels"));
    return;
  }
  // Names outside "plugin:" pass this check from any page, so the branch below has to test the
  // page itself.
  if (auto allowed = check_command_allowed(app.context().permissions, name, call.window_label,
                                           is_local_page(call.page_url));
      !allowed) {
    answer(allowed.failure());
    return;
  }
  if (!name.starts_with("plugin:")) {
    // The program's commands serve the app's own pages; a page from anywhere else gets none.
    if (!is_local_page(call.page_url)) {
      answer(fail("Command " + name + " not allowed from this page"));
      return;
    }
    // The handler gets a copy of `answer`, which is still needed here if it declines. One that
    // returns false must not have called it, or the page would be answered twice. Without a
    // handler the command counts as not found.
    const bool taken = config.command_handler && config.command_handler(app, name, call.args, answer);
    if (!taken) answer(fail(Dispatcher::not_found_text(name)));
    return;
  }
  // Drops the 7 characters of "plugin:" and splits at the first bar: "plugin:dialog|open" gives
  // dialog and open. Without a bar the whole rest is the service and the command stays empty.
  const std::string rest = name.substr(7);
  const auto bar = rest.find('|');
  const std::string service = rest.substr(0, bar);
  const std::string command = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
  // A service switched off in the config falls through to the refusal at the end; app has no
  // switch.
  if (service == "dialog" && config.dialog_service) return answer_dialog_service(app, call, command, answer);
  if (service == "opener" && config.opener_service) return answer_opener_service(app, call, command, answer);
  if (service == "fs" && config.fs_service) return answer_fs_service(call.args, answer);
  if (service == "app") return answer_app_service(app, command, answer);
  answer(fail(name + " is not supported by this desktop shell"));
}

}  // namespace quorvel
