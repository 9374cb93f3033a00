/*
 * Checks where the tray window is put for a given icon rectangle, using a window of 360 by 520.
 * Without a work area, x is the icon's left edge less half the window's width, and y is 5 below
 * the icon's bottom edge. With one, x is pulled inside it, and y moves above the icon or to the
 * area's top when there is no room below. The results are whole numbers cut toward zero and held
 * within 32 bits.
 */
#include "lib/tray_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

constexpr double kWidth = 360;
constexpr double kHeight = 520;

TEST(TrayPlacement, DropsUnderTheIconWhenNoWorkAreaIsKnown) {
  struct Case {
    ScreenRect icon;
    TrayPosition expected;
  };
  // First case: x = 100 - 360 / 2 = -80 and y = 0 + 24 + 5 = 29. A negative x is kept, because
  // there is no work area to pull it into.
  const Case cases[] = {
      {{100, 0, 24, 24}, {-80, 29}},
      {{1200, 0, 22, 22}, {1020, 27}},
      {{180.9, 10.7, 20, 20.6}, {0, 36}},   // fractions dropped after the sum: 0.9 -> 0, 36.3 -> 36
      {{170.5, -40.5, 10, 10}, {-9, -25}},  // toward zero for negatives: -9.5 -> -9, -25.5 -> -25
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_window_position(c.icon, kWidth, kHeight, std::nullopt), c.expected)
        << c.icon.x << "," << c.icon.y << "," << c.icon.height;
  }
}

TEST(TrayPlacement, StaysInsideTheWorkAreaOfTheIconsMonitor) {
  // A 1280 x 1024 screen with a 30 px panel at the top or at the bottom; a second monitor to the
  // right of it starting at x = 1280.
  const ScreenRect below_top_panel{0, 30, 1280, 994};
  const ScreenRect above_bottom_panel{0, 0, 1280, 994};
  const ScreenRect second_monitor{1280, 0, 1920, 1050};
  struct Case {
    const char* where;
    ScreenRect icon;
    ScreenRect work_area;
    TrayPosition expected;
  };
  // At the right edge, 1250 - 180 = 1070 is pulled back to 1280 - 360 = 920. Over the bottom
  // panel, y = 997 - 520 - 5 = 472. In the last case above would be 400 - 525 = -125, higher than
  // the area's top, so y becomes 30.
  const Case cases[] = {
      {"top panel, room on both sides", {640, 3, 24, 24}, below_top_panel, {460, 32}},
      {"top panel, right edge: x pulled in", {1250, 3, 24, 24}, below_top_panel, {920, 32}},
      {"top panel, left edge: x pushed in", {40, 3, 24, 24}, below_top_panel, {0, 32}},
      {"bottom panel: above the icon", {640, 997, 24, 24}, above_bottom_panel, {460, 472}},
      {"bottom panel, right edge: above and pulled in", {1250, 997, 24, 24}, above_bottom_panel, {920, 472}},
      {"second monitor's left edge", {1290, 3, 24, 24}, second_monitor, {1280, 32}},
      {"icon low in a tall work area: no room below, above fits",
       {500, 600, 24, 24},
       below_top_panel,
       {320, 75}},
      {"neither below nor above fits: top of the work area",
       {500, 400, 24, 24},
       {0, 30, 1280, 600},
       {320, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_window_position(c.icon, kWidth, kHeight, c.work_area), c.expected) << c.where;
  }
}

TEST(TrayPlacement, SaturatesAndMapsNanToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const ScreenRect screen{0, 0, 1280, 1024};
  // Both rounds expect the same values: a work area does not pull an infinite position back onto
  // the screen.
  for (const auto& area : {std::optional<ScreenRect>{}, std::optional<ScreenRect>{screen}}) {
    EXPECT_EQ(tray_window_position({nan, 0, 0, nan}, kWidth, kHeight, area), (TrayPosition{0, 0}));
    EXPECT_EQ(tray_window_position({-inf, inf, 0, 0}, kWidth, kHeight, area), (TrayPosition{kMin, kMax}));
  }
  EXPECT_EQ(tray_window_position({-3e9, 3e9, 0, 0}, kWidth, kHeight, std::nullopt),
            (TrayPosition{kMin, kMax}));
  // The fraction is dropped before the range matters, so both limits are met exactly, and -0.9
  // becomes 0.
  EXPECT_EQ(saturating_int32(2147483647.9), kMax);
  EXPECT_EQ(saturating_int32(-2147483648.9), kMin);
  EXPECT_EQ(saturating_int32(-0.9), 0);
}

}  // namespace
}  // namespace quorvel
