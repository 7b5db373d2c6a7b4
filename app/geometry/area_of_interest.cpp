#include "area_of_interest.h"

#include "polygon_rule.h"

area_of_interest::area_of_interest() {}

area_of_interest::~area_of_interest() {
  m_PolygonPoints.clear();
}

void area_of_interest::update_polygon(t_Polygon i_PolygonPoints) {
  m_PolygonPoints.clear();
  m_PolygonPoints = i_PolygonPoints;
}

// The polygon rule of polygon_rule.h: inside when the outline winds around
// the point exactly once.
bool area_of_interest::is_point_in_area_of_interest(t_XYPoint pi_ReferencePoint) const {
  return winds_once_around(m_PolygonPoints, pi_ReferencePoint);
}
