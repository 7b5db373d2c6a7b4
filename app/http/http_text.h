// The bodies of the read actions as text, from the values handed in: stream
// pixels converted to percent of the stream size, and the person boxes in
// whole pixels. No body ends with a line break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calibration_params.h"
#include "person_box.h"
#include "xy_point.h"

// Stream pixels to the nearest whole percent (halves away from zero), so
// that a percentage written through the write actions, which truncate to
// pixels, reads back as the same percentage on every offered stream size.
// Computed in 64 bits: stored values may be far outside the picture.
int64_t to_percent(int32_t i_Value, int32_t i_Size);
// Stream pixels to percent with two decimals, in single precision.
float to_percent_f(int32_t i_Value, int32_t i_Size);
// A coordinate in whole stream pixels; a box of a wild model output may lie
// far outside the picture, so it is bounded before the conversion.
int to_pixel(float i_Value);

// Every foot point as "%.2f:%.2f#<in area>;" (percent), then, when there
// are breaches, "+" and every breach position as "%.2f:%.2f;". Empty for no
// feet. ip_InArea holds one flag per foot point.
std::string analysis_results_text(const t_Polygon& i_Feet, const std::vector<bool>& i_InArea,
                                  const t_Polygon& i_Breaches, int32_t i_Width, int32_t i_Height);
// The calibration: its eight points in whole percent, the rectangle's height
// and width (metres), the trigger minimum and the sensitivity.
std::string calibration_text(const CalibrationParams& i_Params, int32_t i_Width, int32_t i_Height);
// The area of interest's eight corner values in whole percent.
std::string aoi_text(const CalibrationParams& i_Params, int32_t i_Width, int32_t i_Height);
// The stream size, then every box as left:top:right:bottom:score#kept.
std::string person_boxes_text(const std::vector<t_PersonBox>& i_Boxes, int32_t i_Width,
                              int32_t i_Height);
