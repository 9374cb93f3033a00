#include "lib/tray_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

TEST(TrayPlacement, DropsUnderTheIcon) {
  struct Case {
    double x, y, height;
    TrayPosition expected;
  };
  const Case cases[] = {
      {100, 0, 24, {-80, 29}},
      {1200, 0, 22, {1020, 27}},
      {180.9, 10.7, 20.6, {0, 36}},   // fractions dropped after the sum: 0.9 -> 0, 36.3 -> 36
      {170.5, -40.5, 10, {-9, -25}},  // toward zero for negatives: -9.5 -> -9, -25.5 -> -25
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_window_position(c.x, c.y, c.height), c.expected) << c.x << "," << c.y << "," << c.height;
  }
}

TEST(TrayPlacement, SaturatesAndMapsNanToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(tray_window_position(nan, 0, nan), (TrayPosition{0, 0}));
  EXPECT_EQ(tray_window_position(-inf, inf, 0), (TrayPosition{kMin, kMax}));
  EXPECT_EQ(tray_window_position(-3e9, 3e9, 0), (TrayPosition{kMin, kMax}));
  EXPECT_EQ(saturating_int32(2147483647.9), kMax);
  EXPECT_EQ(saturating_int32(-2147483648.9), kMin);
  EXPECT_EQ(saturating_int32(-0.9), 0);
}

}  // namespace
}  // namespace quorvel
