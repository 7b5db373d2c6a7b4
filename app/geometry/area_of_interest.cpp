#include "area_of_interest.h"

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

}  // namespace

area_of_interest::area_of_interest() {}

area_of_interest::~area_of_interest() {
  m_PolygonPoints.clear();
}

void area_of_interest::update_polygon(t_Polygon i_PolygonPoints) {
  m_PolygonPoints.clear();
  m_PolygonPoints = i_PolygonPoints;
}

// Winding-number test. An edge that crosses the point's row upward with the
// point to its left counts +1, one that crosses downward with the point to
// its right counts -1; horizontal edges and points on an edge's line count
// nothing. A point is inside when the outline winds around it exactly once,
// in either direction, so both lobes of a bow tie are inside and a region
// wound twice is outside. For an axis-aligned rectangle this keeps the edges
// at the smallest x and y and leaves out those at the largest x and y.
bool area_of_interest::is_point_in_area_of_interest(t_XYPoint pi_ReferencePoint) const {
  const std::size_t polygon_size = m_PolygonPoints.size();
  if (polygon_size == 0) return false;

  const int64_t px = pi_ReferencePoint.x;
  const int64_t py = pi_ReferencePoint.y;
  int i_WindingNumber = 0;
  t_XYPoint pi_PreviousPolyPoint = m_PolygonPoints[polygon_size - 1];
  for (std::size_t i_index = 0; i_index < polygon_size; i_index++) {
    const t_XYPoint& pi_IndexPoint = m_PolygonPoints[i_index];
    // Sign of (prev.x - px) * (cur.y - py) - (prev.y - py) * (cur.x - px):
    // positive when the point lies left of prev -> cur in a y-up frame.
    int i_TotalCondition = cross_sign(pi_PreviousPolyPoint.x - px, pi_IndexPoint.y - py,
                                      pi_PreviousPolyPoint.y - py, pi_IndexPoint.x - px);
    if (pi_PreviousPolyPoint.y <= py) {
      if (pi_IndexPoint.y > py && i_TotalCondition > 0) i_WindingNumber += 1;
    } else {
      if (pi_IndexPoint.y <= py && i_TotalCondition < 0) i_WindingNumber -= 1;
    }
    pi_PreviousPolyPoint = pi_IndexPoint;
  }
  return i_WindingNumber == 1 || i_WindingNumber == -1;
}
