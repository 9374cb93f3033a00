#pragma once
// Where the search drop-down goes under the tray icon: its top-left corner 180 px left of the icon's
// left edge and 5 px below the icon.
#include <cstdint>

namespace quorvel {

struct TrayPosition {
  std::int32_t x;
  std::int32_t y;
  bool operator==(const TrayPosition&) const = default;
};

// Drops the fraction, saturates at the 32-bit limits, and maps a value that is not a number to 0.
std::int32_t saturating_int32(double value);

// `icon_x`, `icon_y` and `icon_height` describe the icon's rectangle on the screen.
TrayPosition tray_window_position(double icon_x, double icon_y, double icon_height);

}  // namespace quorvel
