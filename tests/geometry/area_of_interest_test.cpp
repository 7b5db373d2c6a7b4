// The area of interest's winding-number rule: the edge rule of a rectangle,
// orientation, degenerate polygons, self-crossing outlines and regions wound
// twice.
#include "area_of_interest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

struct Probe {
  t_XYPoint point;
  bool inside;
};

area_of_interest make_area(const t_Polygon& corners) {
  area_of_interest a;
  a.update_polygon(corners);
  return a;
}

void expect_probes(const area_of_interest& a, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    EXPECT_EQ(a.is_point_in_area_of_interest(p.point), p.inside)
        << "(" << p.point.x << "," << p.point.y << ")";
  }
}

// The square (0,0)-(10,0)-(10,10)-(0,10): the edges at x = 0 and y = 0 belong
// to it, those at x = 10 and y = 10 do not.
const std::vector<Probe> kSquareProbes = {
    {{5, 5}, true},   {{11, 5}, false}, {{-1, 5}, false}, {{5, -1}, false},
    {{5, 11}, false}, {{0, 5}, true},   {{5, 0}, true},   {{10, 5}, false},
    {{5, 10}, false}, {{0, 0}, true},   {{10, 0}, false}, {{10, 10}, false},
    {{0, 10}, false}, {{9, 9}, true},   {{0, 9}, true},   {{9, 0}, true},
};

}  // namespace

class SquareOrientation : public testing::TestWithParam<bool> {};

TEST_P(SquareOrientation, EdgeRuleHoldsInEitherOrientation) {
  t_Polygon square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  if (GetParam()) std::reverse(square.begin(), square.end());
  expect_probes(make_area(square), kSquareProbes);
}

INSTANTIATE_TEST_SUITE_P(AreaOfInterest, SquareOrientation, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Reversed" : "AsGiven";
                         });

TEST(AreaOfInterest, FewerThanThreeCornersHoldNothing) {
  const std::vector<t_Polygon> polygons = {{}, {{5, 5}}, {{0, 0}, {10, 10}}};
  for (const t_Polygon& polygon : polygons) {
    SCOPED_TRACE(polygon.size());
    expect_probes(make_area(polygon),
                  {{{5, 5}, false}, {{0, 0}, false}, {{10, 10}, false}, {{2, 7}, false}});
  }
  area_of_interest never_updated;
  EXPECT_FALSE(never_updated.is_point_in_area_of_interest({0, 0}));
}

// Both lobes of a bow tie wind once (in opposite directions): both inside.
TEST(AreaOfInterest, BowTieLobesAreInside) {
  expect_probes(make_area({{0, 0}, {10, 10}, {10, 0}, {0, 10}}),
                {{{2, 5}, true}, {{8, 5}, true}, {{5, 2}, false}, {{5, 8}, false}});
}

// A pentagram winds twice around its centre pentagon: outside. Its tips wind
// once: inside.
TEST(AreaOfInterest, RegionWoundTwiceIsOutside) {
  expect_probes(make_area({{0, 1000}, {-588, -809}, {951, 309}, {-951, 309}, {588, -809}}),
                {{{0, 0}, false},
                 {{0, 100}, false},
                 {{0, 800}, true},
                 {{700, 250}, true},
                 {{0, 1100}, false},
                 {{0, -900}, false}});
}

// Corners far apart (the web page's percentages are not clamped) must still
// give the exact answer: coordinate differences reach 2^32 and their products
// 2^64, beyond both 32- and 64-bit signed arithmetic.
TEST(AreaOfInterest, FarApartCornersDoNotOverflow) {
  const int32_t lo = INT32_MIN, hi = INT32_MAX;
  expect_probes(make_area({{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}), {{{0, 0}, true},
                                                                      {{hi - 1, lo + 1}, true},
                                                                      {{lo, hi - 1}, true},
                                                                      {{hi, lo}, false},
                                                                      {{0, hi}, false}});
  // A sliver: the points lie just either side of the long edge from
  // (-2e9, -2e9) to (2e9, 2e9 - 1), which passes x = 0 at y = -0.5.
  const int32_t big = 2000000000;
  expect_probes(make_area({{-big, -big}, {big, big - 1}, {big, -big}}),
                {{{0, -1}, true}, {{0, 0}, false}});
}

TEST(AreaOfInterest, UpdateReplacesThePolygon) {
  area_of_interest a = make_area({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  a.update_polygon({{100, 100}, {110, 100}, {110, 110}, {100, 110}});
  expect_probes(a, {{{5, 5}, false}, {{105, 105}, true}});
  // Asking has no side effects.
  expect_probes(a, {{{5, 5}, false}, {{105, 105}, true}});
}
