/*
 * Supplies the settings the program starts with: the context with its main window, version,
 * permissions, assets and icon, plus the options for windows created later. build_app_context
 * parses the version text first and returns the failure if it is malformed, so a context always
 * holds a parsed version. The icon is drawn at compile time, and the context holds only a view of
 * it.
 */
#include "lib/app_context.hpp"

#include <charconv>

namespace quorvel {

namespace {

// A sealed vault door: a dark slate rounded square with a light ring and a bolt.
constexpr std::array<std::uint8_t, kIconBytes> make_icon() {
  // Zero-filled, so a pixel the loop skips has alpha 0.
  std::array<std::uint8_t, kIconBytes> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int i = (y * kIconSize + x) * 4;
      // Rounded corners: outside a radius-6 quarter circle at each corner stays transparent.
      const int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      const int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      // cx and cy are 0 from 6 to 25, so only corners can exceed 36: pixel (0,0) gives 72 and is
      // skipped, (0,10) gives 36 and is kept.
      if (cx * cx + cy * cy > 36) continue;
      std::uint8_t r = 30, g = 41, b = 59;  // slate
      // Doubled coordinates put the centre between pixels 15 and 16, which become -1 and 1. The
      // radii below are therefore in half pixels: 18 to 22 means 9 to 11 pixels.
      const int dx = 2 * x - 31, dy = 2 * y - 31;
      const int d2 = dx * dx + dy * dy;
      if (d2 >= 18 * 18 && d2 <= 22 * 22) r = 96, g = 165, b = 250;                                // ring
      if (d2 <= 5 * 5) r = 226, g = 232, b = 240;                                                  // hub
      // Tested last, so it paints over the hub: pixel (16,16) has d2 = 2, passes both tests and
      // takes this colour.
      if ((dx == 0 || dx == 1 || dy == 0 || dy == 1) && d2 <= 17 * 17) r = 148, g = 163, b = 184;  // bolts
      px[static_cast<std::size_t>(i)] = r;
      px[static_cast<std::size_t>(i + 1)] = g;
      px[static_cast<std::size_t>(i + 2)] = b;
      px[static_cast<std::size_t>(i + 3)] = 255;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kIconBytes> kDefaultIcon = make_icon();

}  // namespace

std::span<const std::uint8_t, kIconBytes> default_window_icon() { return kDefaultIcon; }

// Takes exactly three numbers separated by dots: "1.2" and "1.2.3-beta" both fail.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return fail("invalid version text");
      ++p;
    }
    // Refuses leading zeros but allows a lone 0: "0.1.0" passes, "01.2.3" fails.
    if (p != end && *p == '0' && p + 1 != end && p[1] != '.') return fail("invalid version text");
    // Reads within the view's bounds, needing no terminating zero; a number too large for int
    // comes back as an error in ec.
    const auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return fail("invalid version text");
    p = next;
  }
  if (p != end) return fail("invalid version text");
  return version;
}

Result<AppContext> build_app_context(AssetTable assets) {
  auto version = parse_semantic_version(kAppVersion);
  if (!version) return version.failure();
  std::vector<WindowOptions> windows{WindowOptions{
      .label = "main", .url = "index.html", .title = kProductName, .width = 800.0, .height = 600.0}};
  return AppContext{.product_name = kProductName,
                    .version = kAppVersion,
                    .identifier = kAppIdentifier,
                    .windows = std::move(windows),
                    .publish_global_api = false,
                    .local_file_protocol = false,
                    .permissions = build_permission_authority(),
                    .package = PackageInfo{kProductName, *version, "you", "quorvel_vault"},
                    .assets = assets,
                    .default_window_icon = default_window_icon()};
}

// Starts hidden until a click on the tray icon shows it. The click handler takes width and height
// from here to place the window.
WindowOptions tray_window_options() {
  return WindowOptions{.label = "tray",
                       .url = "/#/tray",
                       .title = "Search Dropdown",
                       .width = 360.0,
                       .height = 520.0,
                       .visible = false,
                       .focused = false,
                       .decorations = false,
                       .transparent = true,
                       .always_on_top = true};
}

// The id goes into both label and route: 42 gives "document_42" and "/#/document/42", so different
// documents get different labels.
WindowOptions document_window_options(std::int64_t id) {
  const std::string text = std::to_string(id);
  return WindowOptions{.label = "document_" + text,
                       .url = "/#/document/" + text,
                       .title = "Document Viewer",
                       .width = 1000.0,
                       .height = 800.0};
}

}  // namespace quorvel
