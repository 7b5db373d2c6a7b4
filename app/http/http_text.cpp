// See http_text.h.
#include "http_text.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "text_format.h"

// Converts stream pixels to percentages or bounded whole pixels and assembles them into delimited
// text. The calibration and area texts share one path, points_in_percent, which uses the rounding
// integer conversion, while feet and breaches use the float conversion to keep two decimals. Both
// conversions divide by the stream size, so callers must pass non-zero sizes.
int64_t to_percent(int32_t i_Value, int32_t i_Size) {
  int64_t a_Scaled = static_cast<int64_t>(i_Value) * 200;
  // Half of the divisor is added with the value's own sign, since integer division truncates
  // toward zero. For 5 of 1000 pixels, (1000 + 1000) / 2000 gives 1; for -5, (-1000 - 1000) / 2000
  // gives -1.
  int64_t a_Half = a_Scaled >= 0 ? i_Size : -static_cast<int64_t>(i_Size);
  return (a_Scaled + a_Half) / (2 * static_cast<int64_t>(i_Size));
}

float to_percent_f(int32_t i_Value, int32_t i_Size) {
  return static_cast<float>(static_cast<int64_t>(i_Value) * 100) / static_cast<float>(i_Size);
}

int to_pixel(float i_Value) {
  // This test must precede the clamp, which would turn NaN into 1000000 and infinities into plus
  // or minus 1000000; here all of them become 0.
  if (!std::isfinite(i_Value)) return 0;
  return static_cast<int>(std::lround(std::max(-1e6f, std::min(1e6f, i_Value))));
}

std::string analysis_results_text(const t_Polygon& i_Feet, const std::vector<bool>& i_InArea,
                                  const t_Polygon& i_Breaches, int32_t i_Width, int32_t i_Height) {
  std::string a_Text;
  if (i_Feet.empty()) return a_Text;
  for (size_t i = 0; i < i_Feet.size(); ++i) {
    float NX = to_percent_f(i_Feet[i].x, i_Width);
    float NY = to_percent_f(i_Feet[i].y, i_Height);
    // A foot without a matching flag is reported as outside the area instead of reading past the
    // vector's end. A flagged foot at (320, 120) in a 640x480 stream gives "50.00:25.00#1;".
    int NinAOI = i < i_InArea.size() && i_InArea[i] ? 1 : 0;
    a_Text += format_text("%.2f:%.2f#%d;", NX, NY, NinAOI);
  }
  if (i_Breaches.empty()) return a_Text;
  a_Text += "+";
  for (const t_XYPoint& a_Breach : i_Breaches) {
    a_Text += format_text("%.2f:%.2f;", to_percent_f(a_Breach.x, i_Width),
                          to_percent_f(a_Breach.y, i_Height));
  }
  return a_Text;
}

// The eight values of a point array in whole percent (even indexes of the
// width, odd of the height).
static void points_in_percent(const int32_t* ip_Points, int32_t i_Width, int32_t i_Height,
                              gint64* op_Values) {
  for (int i = 0; i < 8; ++i) {
    op_Values[i] = to_percent(ip_Points[i], i % 2 == 0 ? i_Width : i_Height);
  }
}

std::string calibration_text(const CalibrationParams& i_Params, int32_t i_Width, int32_t i_Height) {
  // The values are held as gint64 because G_GINT64_FORMAT must match the exact type passed to the
  // format call.
  gint64 v[8];
  points_in_percent(i_Params.i_Circle, i_Width, i_Height, v);
  const CalibrationParams& c = i_Params;
  return format_text("%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT
                     ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT
                     ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT ";%.2f;%.2f;%d;%.2f",
                     v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], c.f_HRectM, c.f_WRectM,
                     c.i_MinNumberOfPeopleForTrigger, c.f_Sensitivity);
}

std::string aoi_text(const CalibrationParams& i_Params, int32_t i_Width, int32_t i_Height) {
  gint64 v[8];
  points_in_percent(i_Params.i_AOICircle, i_Width, i_Height, v);
  return format_text("%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT
                     ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT
                     ";%" G_GINT64_FORMAT ";%" G_GINT64_FORMAT,
                     v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

std::string person_boxes_text(const std::vector<t_PersonBox>& i_Boxes, int32_t i_Width,
                              int32_t i_Height) {
  std::string a_Text = format_text("%d:%d+", i_Width, i_Height);
  for (const t_PersonBox& b : i_Boxes) {
    // Edges are rounded, not truncated: a kept box with edges 10.4, 20.5, 30 and 40 and score 0.9
    // gives "10:21:30:40:0.90#1;".
    a_Text += format_text("%d:%d:%d:%d:%.2f#%d;", to_pixel(b.f_Left), to_pixel(b.f_Top),
                          to_pixel(b.f_Right), to_pixel(b.f_Bottom), b.f_Score, b.b_Kept ? 1 : 0);
  }
  return a_Text;
}
