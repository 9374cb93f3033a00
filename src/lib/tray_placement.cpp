#include "lib/tray_placement.hpp"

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

TrayPosition tray_window_position(double icon_x, double icon_y, double icon_height) {
  return {saturating_int32(icon_x - 180.0), saturating_int32(icon_y + icon_height + 5.0)};
}

}  // namespace quorvel
