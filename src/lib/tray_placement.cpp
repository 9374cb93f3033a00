/*
 * Works out the drop-down's corner in doubles and narrows it to 32-bit integers only at the end.
 * The flip above the icon is decided before either axis is clamped, so the clamp has the last
 * word. Without a work area, or with a corner that is not finite, the raw position goes straight
 * to the saturating conversion.
 */
#include "lib/tray_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

std::int32_t saturating_int32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(value));
}

namespace {

// Keeps [start, start + size) inside [low, high); a window larger than the range starts at `low`.
double keep_inside(double start, double size, double low, double high) {
  // The outer max wins when the two limits conflict, which is what puts an oversized window at
  // `low`.
  return std::max(low, std::min(start, high - size));
}

}  // namespace

TrayPosition tray_window_position(const ScreenRect& icon, double window_width, double window_height,
                                  const std::optional<ScreenRect>& work_area) {
  double x = icon.x - 180.0;
  double y = icon.y + icon.height + 5.0;
  if (work_area && std::isfinite(x) && std::isfinite(y)) {
    const double bottom = work_area->y + work_area->height;
    // Icon at y 1050, height 30, window height 600, bottom 1080: 1085 + 600 overruns, so y becomes
    // 1050 - 5 - 600 = 445.
    if (y + window_height > bottom) y = icon.y - 5.0 - window_height;
    x = keep_inside(x, window_width, work_area->x, work_area->x + work_area->width);
    y = keep_inside(y, window_height, work_area->y, bottom);
  }
  return {saturating_int32(x), saturating_int32(y)};
}

}  // namespace quorvel
