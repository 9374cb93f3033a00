#pragma once
// One call from a page over the "ipc" bridge: the program's own commands go to the dispatcher, the
// shell's services ("plugin:<service>|<command>") pass the permission table first.
#include <nlohmann/json.hpp>
#include <string>

#include "lib/app_shell.hpp"

namespace quorvel {

inline constexpr const char* kAppScheme = "quorvel";

struct PageCall {
  std::string window_label;
  std::string page_url;  // the URL of the calling page
  std::string command;
  nlohmann::json args;
};

// Whether `url` is one of the application's own pages (served from the embedded front end).
bool is_local_page(std::string_view url);

// Answers the call exactly once through `answer` (possibly later, from the main thread).
void route_page_call(AppShell& app, const ShellConfig& config, const PageCall& call, PageAnswer answer);

// The options of "plugin:dialog|open" and "plugin:dialog|save".
FileDialogRequest parse_file_dialog_options(const nlohmann::json& args, bool save);
// The arguments of "plugin:dialog|message", "|confirm" and "|ask".
MessageDialogRequest parse_message_dialog_args(const nlohmann::json& args, MessageDialogKind kind);

}  // namespace quorvel
