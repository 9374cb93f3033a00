#pragma once
// The application's built-in configuration: identity, the one configured window, the permission
// authority, package information, the embedded front end and the default window icon. Constant
// after start-up.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "lib/asset_table.hpp"
#include "lib/permissions.hpp"
#include "support/result.hpp"

namespace quorvel {

inline constexpr const char* kProductName = "Quorvel Vault";
// The version is the project's own, set once in the build.
inline constexpr const char* kAppVersion = build::kVersion;
inline constexpr const char* kAppIdentifier = "app.quorvel.vault";

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;

// Everything the platform needs to create a window with its web view.
struct WindowOptions {
  std::string label;
  std::string url;  // a route of the app's own page ("index.html", "/#/tray", ...)
  std::string title;
  double width = 0;
  double height = 0;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowOptions> windows;  // created by the shell at start
  bool publish_global_api = false;     // the page's own script carries the bridge client
  bool local_file_protocol = false;    // stored files reach the pages only through "vault"
  PermissionAuthority permissions;
  PackageInfo package;
  AssetTable assets;
  // 32 x 32 straight-alpha RGBA, rows top to bottom; lives in the program's constant data.
  std::span<const std::uint8_t, kIconBytes> default_window_icon;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

Result<AppContext> build_app_context(AssetTable assets);

// The windows that code creates.
WindowOptions tray_window_options();
WindowOptions document_window_options(std::int64_t id);

std::span<const std::uint8_t, kIconBytes> default_window_icon();

}  // namespace quorvel
