#pragma once
// Which of the shell's own services ("plugin:<service>|<command>") a page may call. The program's
// own commands are not governed by this table: every window may call them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quorvel {

struct CommandGrant {
  std::string window_pattern;  // "*" matches every window label
  bool local_pages_only = true;
};

struct PermissionAuthority {
  // Allowed command keys in byte order, each with its one grant.
  std::vector<std::pair<std::string, CommandGrant>> allowed;
  // URL patterns the opener may hand to the system ("*" stands for any text).
  std::vector<std::string> opener_url_scope;
  // Paths the page's file-system service may reach: none.
  std::vector<std::string> fs_allowed_paths;
};

// The resolved table: 104 keys, every window, local pages only.
PermissionAuthority build_permission_authority();

// Decides one call of a page. Names outside "plugin:" are the program's own and always pass.
// A refused call fails with "Command <name> not allowed by ACL".
Status check_command_allowed(const PermissionAuthority& authority, std::string_view command,
                             std::string_view window_label, bool local_page);

// Whether the opener's scope allows `url`.
bool opener_url_allowed(const PermissionAuthority& authority, std::string_view url);

// Glob match where '*' stands for any text (including none).
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel
