// The person box that the detector reports and the calibration advisor
// collects: a value type of its own, so that code reading boxes needs none of
// the inference or video API.
#pragma once

// A person box of the last frame step, for the web page: stream pixels, the
// model's score before the filters, and whether the size and overlap filters
// kept it (a kept box is one that get_locations reports as a foot point).
typedef struct _t_PersonBox {
  float f_Left;
  float f_Top;
  float f_Right;
  float f_Bottom;
  float f_Score;
  bool b_Kept;
  bool b_AtEdge;      // touches the edge of the picture the model saw: the person may be cut
  bool b_Overlapped;  // overlaps another box: matched by the overlap filter, or meets a kept one
} t_PersonBox;
