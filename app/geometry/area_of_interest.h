// The area of interest: a polygon in stream pixels inside which people are
// watched.
#pragma once

#include "xy_point.h"

class area_of_interest {
 public:
  area_of_interest();
  ~area_of_interest();

  void update_polygon(t_Polygon i_PolygonPoints);
  bool is_point_in_area_of_interest(t_XYPoint pi_ReferencePoint) const;

  // Corners in order; the last one connects back to the first.
  t_Polygon m_PolygonPoints;
};
