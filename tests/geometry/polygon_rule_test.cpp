// The polygon rule on whole pixels and on doubles: the same answer for the
// same outline and point, edges included.
#include "polygon_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
  const char* p_Name;
  t_Polygon m_Outline;
  t_XYPoint m_Point;
  bool b_Inside;
};

// Flattens the corners to x, y, x, y, the form the overload for doubles takes. Whole pixel values
// of 32 bits are exact in a double, so both forms describe the same outline.
std::vector<double> as_doubles(const t_Polygon& i_Outline) {
  std::vector<double> a_XY;
  for (const t_XYPoint& p : i_Outline) {
    a_XY.push_back(p.x);
    a_XY.push_back(p.y);
  }
  return a_XY;
}

}  // namespace

TEST(PolygonRule, WholePixelsAndDoublesAgree) {
  const t_Polygon k_Square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const t_Polygon k_Reversed = {{0, 10}, {10, 10}, {10, 0}, {0, 0}};
  const t_Polygon k_BowTie = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
  // Coordinate differences reach 4e9 and their products 1.6e19, beyond signed 32-bit and 64-bit
  // integers, so the whole-pixel rule has to work in something wider.
  const t_Polygon k_Wide = {{-2000000000, -2000000000},
                            {2000000000, -2000000000},
                            {2000000000, 2000000000},
                            {-2000000000, 2000000000}};
  // The edge cases differ only in the side touched: x = 0 and y = 0 belong to the square, x = 10
  // and y = 10 do not, so squares laid side by side never both claim a point.
  const Case k_Cases[] = {
      {"centre", k_Square, {5, 5}, true},
      {"clockwise centre", k_Reversed, {5, 5}, true},
      {"left edge kept", k_Square, {0, 5}, true},
      {"top edge kept", k_Square, {5, 0}, true},
      {"right edge left out", k_Square, {10, 5}, false},
      {"bottom edge left out", k_Square, {5, 10}, false},
      {"outside", k_Square, {11, 5}, false},
      {"bow tie left lobe", k_BowTie, {2, 5}, true},
      {"bow tie right lobe", k_BowTie, {8, 5}, true},
      {"bow tie above the crossing", k_BowTie, {5, 1}, false},
      {"far corners", k_Wide, {1999999999, 0}, true},
      {"no corners", {}, {0, 0}, false},
  };
  for (const Case& c : k_Cases) {
    EXPECT_EQ(winds_once_around(c.m_Outline, c.m_Point), c.b_Inside) << c.p_Name;
    EXPECT_EQ(winds_once_around(as_doubles(c.m_Outline), c.m_Point.x, c.m_Point.y), c.b_Inside)
        << c.p_Name << " (doubles)";
  }
}

TEST(PolygonRule, TwiceWoundIsOutside) {
  // The square traced twice: wound twice around its inside.
  const t_Polygon k_Twice = {{0, 0}, {10, 0}, {10, 10}, {0, 10},
                             {0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A rule that accepts any winding other than zero would answer true here; only a count of
  // exactly one, in either direction, is inside.
  EXPECT_FALSE(winds_once_around(k_Twice, {5, 5}));
  EXPECT_FALSE(winds_once_around(as_doubles(k_Twice), 5, 5));
}
