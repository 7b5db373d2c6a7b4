// The calibration record: the four ground-rectangle points, the area of
// interest, the rectangle's real size and the detection settings, as stored
// in the parameter store and changed from the web page.
#pragma once

#include <cstdint>

typedef struct _CalibrationParams {
  int32_t i_WStream;                      // width of the stream whose pixels the points are in
  int32_t i_HStream;                      // height of that stream
  int32_t i_Circle[8];                    // calibration points x0, y0, x1, y1, x2, y2, x3, y3
  int32_t i_AOICircle[8];                 // area-of-interest corners, same layout
  float f_WRectM;                         // width of the ground rectangle, metres
  float f_HRectM;                         // height of the ground rectangle, metres
  int32_t i_MinNumberOfPeopleForTrigger;  // least people in breach for a breaching cycle
  float f_Sensitivity;                    // the detector's minimum detection score
} CalibrationParams;
