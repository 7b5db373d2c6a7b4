// Image positions shared by the detector, the distance controller and the
// area of interest: stream pixels, origin top-left, x right, y down.
#pragma once

#include <cstdint>
#include <vector>

typedef struct _t_XYPoint {
  int32_t x;
  int32_t y;
} t_XYPoint;

inline bool operator==(const t_XYPoint& a, const t_XYPoint& b) {
  return a.x == b.x && a.y == b.y;
}
inline bool operator!=(const t_XYPoint& a, const t_XYPoint& b) {
  return !(a == b);
}

// An ordered list of points: foot points, breach positions, polygon corners.
typedef std::vector<t_XYPoint> t_Polygon;
