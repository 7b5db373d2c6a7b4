// The one rule that decides whether a point lies inside a polygon: the
// winding number. An edge that crosses the point's row upward with the point
// to its left counts +1, one that crosses downward with the point to its
// right counts -1; horizontal edges and points on an edge's line count
// nothing. A point is inside when the outline winds around it exactly once,
// in either direction, so both lobes of a bow tie are inside and a region
// wound twice is outside. For an axis-aligned rectangle this keeps the edges
// at the smallest x and y and leaves out those at the largest x and y.
#pragma once

#include <vector>

#include "xy_point.h"

// Whole stream pixels, decided exactly (no overflow for any 32-bit corner).
// False for an empty polygon.
bool winds_once_around(const t_Polygon& i_Polygon, t_XYPoint i_Point);
// Coordinates as x, y pairs in double precision. False for an empty polygon.
bool winds_once_around(const std::vector<double>& i_XY, double i_X, double i_Y);
