// See polygon_rule.h.
#include "polygon_rule.h"

#include <cstddef>
#include <cstdint>

namespace {

// Sign (-1, 0 or +1) of a * b - c * d, computed exactly. Each factor is the
// difference of two 32-bit coordinates, so its magnitude is below 2^32 and each
// product's magnitude fits an unsigned 64-bit integer. Plain 32-bit products
// would overflow (undefined behaviour) as soon as corner coordinates are far
// apart, and the corners come unclamped from the web page.
int cross_sign(int64_t a, int64_t b, int64_t c, int64_t d) {
  auto sign = [](int64_t v) { return (v > 0) - (v < 0); };
  auto magnitude = [](int64_t v) { return static_cast<uint64_t>(v < 0 ? -v : v); };
  int s1 = sign(a) * sign(b);
  int s2 = sign(c) * sign(d);
  if (s1 != s2) return s1 > s2 ? 1 : -1;
  if (s1 == 0) return 0;
  uint64_t m1 = magnitude(a) * magnitude(b);
  uint64_t m2 = magnitude(c) * magnitude(d);
  int by_magnitude = (m1 > m2) - (m1 < m2);
  return s1 > 0 ? by_magnitude : -by_magnitude;
}

int cross_sign(double a, double b, double c, double d) {
  double v = a * b - c * d;
  return (v > 0) - (v < 0);
}

// The rule over n corners, corner i at (x(i), y(i)), for the point (px, py).
template <typename T, typename X, typename Y>
bool winds_once(size_t n, X x, Y y, T px, T py) {
  if (n == 0) return false;
  int a_Winding = 0;
  size_t prev = n - 1;
  for (size_t i = 0; i < n; prev = i++) {
    // Sign of (prev.x - px) * (cur.y - py) - (prev.y - py) * (cur.x - px):
    // positive when the point lies left of prev -> cur in a y-up frame.
    int a_Side = cross_sign(x(prev) - px, y(i) - py, y(prev) - py, x(i) - px);
    if (y(prev) <= py) {
      if (y(i) > py && a_Side > 0) a_Winding += 1;
    } else {
      if (y(i) <= py && a_Side < 0) a_Winding -= 1;
    }
  }
  return a_Winding == 1 || a_Winding == -1;
}

}  // namespace

bool winds_once_around(const t_Polygon& i_Polygon, t_XYPoint i_Point) {
  return winds_once<int64_t>(
      i_Polygon.size(), [&](size_t i) { return int64_t{i_Polygon[i].x}; },
      [&](size_t i) { return int64_t{i_Polygon[i].y}; }, i_Point.x, i_Point.y);
}

bool winds_once_around(const std::vector<double>& i_XY, double i_X, double i_Y) {
  return winds_once<double>(
      i_XY.size() / 2, [&](size_t i) { return i_XY[2 * i]; },
      [&](size_t i) { return i_XY[2 * i + 1]; }, i_X, i_Y);
}
