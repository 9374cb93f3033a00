#pragma once
// Where the search drop-down goes by the tray icon: its top-left corner 180 px left of the icon's
// left edge and 5 px below the icon; above the icon instead when the work area has no room below
// (a panel at the bottom of the screen), and always kept inside the work area of the icon's monitor.
#include <cstdint>
#include <optional>

namespace quorvel {

struct TrayPosition {
  std::int32_t x;
  std::int32_t y;
  bool operator==(const TrayPosition&) const = default;
};

// A rectangle on the screen: top-left corner and size.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Drops the fraction, saturates at the 32-bit limits, and maps a value that is not a number to 0.
std::int32_t saturating_int32(double value);

// `icon` is the icon's rectangle, `window_width` x `window_height` the drop-down's size, and
// `work_area` the usable part of the icon's monitor (without panels), when the platform knows it.
TrayPosition tray_window_position(const ScreenRect& icon, double window_width, double window_height,
                                  const std::optional<ScreenRect>& work_area);

}  // namespace quorvel
