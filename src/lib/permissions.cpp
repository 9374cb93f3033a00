/*
 * Decides which shell services a page may use and which addresses may be handed to the system.
 * `build_permission_authority` flattens the grant list into sorted "plugin:<service>|<command>"
 * keys, and `check_command_allowed` finds a key by binary search, then tests its grant against the
 * window label and the page's origin. Both the window patterns and the opener's URL scope go
 * through `wildcard_match`. The checks only read the table they are given.
 */
#include "lib/permissions.hpp"

#include <algorithm>
#include <initializer_list>

namespace quorvel {

namespace {

struct ServiceCommands {
  const char* service;
  std::initializer_list<const char*> commands;
};

// The default permission sets of the core services and of the dialog, file-system and URL-opener
// services, flattened to the commands they allow.
const std::initializer_list<ServiceCommands> kGranted = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
};

}  // namespace

// The whole text must match, byte for byte and case included. On a mismatch the last '*' takes one
// more character and matching resumes behind it: "*ab" against "aab" fails at the second a,
// restarts there with `mark` at 1, and succeeds. Only the last star needs retrying, since a longer
// stretch for an earlier one gains nothing. Stars left over at the end match the empty text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionAuthority build_permission_authority() {
  PermissionAuthority authority;
  for (const auto& service : kGranted) {
    for (const char* command : service.commands) {
      authority.allowed.emplace_back(std::string("plugin:") + service.service + "|" + command,
                                     CommandGrant{"*", true});
    }
  }
  // The binary search in `check_command_allowed` depends on this order, and the list above does
  // not have it: in app, version stands before shell_version. Entries added later must keep the
  // table sorted.
  std::sort(authority.allowed.begin(), authority.allowed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  authority.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return authority;
}

Status check_command_allowed(const PermissionAuthority& authority, std::string_view command,
                             std::string_view window_label, bool local_page) {
  if (!command.starts_with("plugin:")) return {};
  const auto it = std::lower_bound(authority.allowed.begin(), authority.allowed.end(), command,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  // `lower_bound` stops at the first key not below the one asked for, so equality has to be
  // tested: "plugin:app|nam" lands on "plugin:app|name". An unknown command and a grant that does
  // not fit end in the same refusal.
  if (it != authority.allowed.end() && it->first == command) {
    const CommandGrant& grant = it->second;
    if (wildcard_match(grant.window_pattern, window_label) && (local_page || !grant.local_pages_only))
      return {};
  }
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

bool opener_url_allowed(const PermissionAuthority& authority, std::string_view url) {
  return std::any_of(authority.opener_url_scope.begin(), authority.opener_url_scope.end(),
                     [&](const std::string& pattern) { return wildcard_match(pattern, url); });
}

}  // namespace quorvel
