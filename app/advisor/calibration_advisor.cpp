// The calibration suggestion and health check. See calibration_advisor.h.
#include "calibration_advisor.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calibration_fit.h"
#include "number_reader.h"
#include "text_format.h"

// Answers two read-only questions from the people collected so far: which calibration to suggest,
// and whether one already given still holds. A request is first parsed into a calibration_request,
// whose known length and lens become the settings of a camera fit. Both answers take that fit from
// a small shared cache, which refits only when its inputs change or enough new people have
// arrived. They then hand it to suggest_calibration or check_calibration and format the result as
// semicolon-separated text. Parsing has to come first, because the answers take the request's
// values as already range-checked.
people_collector g_PeopleCollector;

namespace {

const size_t k_RecentForHealth = 600;

// The last fit, redone only when enough new people were seen since, so that
// a page asking every few seconds costs no more than an occasional fit. One
// entry for the people alone, one for the last known length or lens asked
// about.
struct fit_cache {
  bool b_Valid = false;
  // The collector's running total when the fit was made; its difference from the present total
  // tells how many people are new.
  uint64_t l_Total = 0;
  int i_Width = 0, i_Height = 0;
  // In the order current_fit fills them: the four point coordinates, the known length, the field
  // of view.
  double f_Inputs[6] = {0, 0, 0, 0, 0, 0};
  camera_fit_result m_Fit;
};
fit_cache g_FitCache[2];

// Fields not copied here keep their defaults, among them the minimum number of observations that
// both answers compare against.
camera_fit_settings settings_of(const calibration_request& i_Request) {
  camera_fit_settings a_Settings;
  std::copy(i_Request.f_KnownLength, i_Request.f_KnownLength + 4, a_Settings.f_KnownLength);
  a_Settings.f_KnownLengthM = i_Request.f_KnownLengthM;
  a_Settings.f_HfovDeg = i_Request.f_HfovDeg;
  return a_Settings;
}

// The reference points into the cache, so a later call that refits the same entry changes what an
// earlier caller still holds.
const camera_fit_result& current_fit(const camera_fit_settings& i_Settings, int32_t i_Width,
                                     int32_t i_Height) {
  double a_Inputs[6];
  std::copy(i_Settings.f_KnownLength, i_Settings.f_KnownLength + 4, a_Inputs);
  a_Inputs[4] = i_Settings.f_KnownLengthM;
  a_Inputs[5] = i_Settings.f_HfovDeg;
  const bool a_Plain = !(a_Inputs[4] > 0) && !(a_Inputs[5] > 0);
  fit_cache& e = g_FitCache[a_Plain ? 0 : 1];
  uint64_t a_Total = g_PeopleCollector.total();
  uint64_t a_New = a_Total - e.l_Total;
  // Different inputs force a refit at once. Otherwise a good fit waits for a tenth of the
  // collector's size in new people, but at least 50: size 2000 needs 200, size 300 still needs 50.
  // A failed fit is retried as soon as anyone new is seen.
  bool a_Stale = !e.b_Valid || e.i_Width != i_Width || e.i_Height != i_Height ||
                 !std::equal(a_Inputs, a_Inputs + 6, e.f_Inputs) ||
                 (a_New > 0 && (!e.m_Fit.b_Ok ||
                                a_New >= std::max<uint64_t>(50, g_PeopleCollector.size() / 10)));
  if (a_Stale) {
    e.m_Fit = fit_camera(g_PeopleCollector.get_observations(), i_Width, i_Height, i_Settings);
    const camera_fit_result& f = e.m_Fit;
    syslog(LOG_INFO,
           "Camera fit on %d people%s: %d used, height %.2f m, tilt %.1f deg, focal %.0f px, "
           "spread %.3f%s%s",
           f.i_Observations, a_Plain ? "" : " with a known length or lens", f.i_Used,
           f.m_Camera.m_Height, f.m_Camera.m_Tilt * 180.0 / M_PI, f.m_Camera.m_Focal, f.f_Spread,
           f.b_Ok ? "" : ": ", f.s_Reason.c_str());
    e.b_Valid = true;
    // This total was read before the observations were fetched, so people added in between count
    // as new next time.
    e.l_Total = a_Total;
    e.i_Width = i_Width;
    e.i_Height = i_Height;
    std::copy(a_Inputs, a_Inputs + 6, e.f_Inputs);
  }
  return e.m_Fit;
}

std::string not_enough(const camera_fit_result& i_Fit, const camera_fit_settings& i_Settings) {
  return format_text("not enough data;%d;%d", i_Fit.i_Observations, i_Settings.i_MinObservations);
}

// The whole text as one decimal number within [i_Min, i_Max].
bool read_number(const char* ip_Key, const char* ip_Text, double i_Min, double i_Max,
                 double* op_Value, std::string* op_Reason) {
  double a_Value = 0;
  // Written as a negated range test so that a NaN, which fails every comparison, is rejected too.
  if (read_decimal(ip_Text, number_mode::k_Whole, &a_Value) != number_fault::k_None ||
      !(a_Value >= i_Min && a_Value <= i_Max)) {
    *op_Reason =
        format_text("Bad Request: %s must be a number from %g to %g", ip_Key, i_Min, i_Max);
    return false;
  }
  *op_Value = a_Value;
  return true;
}

}  // namespace

// Fills the request in place: absent keys leave its fields as they were, and a false return can
// leave earlier keys, such as FOV, already stored.
bool read_calibration_request(const char* (*ip_Lookup)(void* ip_Context, const char* ip_Key),
                              void* ip_Context, int32_t i_StreamWidth, int32_t i_StreamHeight,
                              calibration_request* op_Request, std::string* op_Reason) {
  calibration_request& r = *op_Request;
  const char* ap_Fov = ip_Lookup(ip_Context, "FOV");
  if (ap_Fov != nullptr && !read_number("FOV", ap_Fov, 10, 170, &r.f_HfovDeg, op_Reason)) {
    return false;
  }
  // Without KL the four point keys are not even looked up.
  const char* ap_Length = ip_Lookup(ip_Context, "KL");
  if (ap_Length != nullptr) {
    if (!read_number("KL", ap_Length, 0.1, 1000, &r.f_KnownLengthM, op_Reason)) return false;
    static const char* const kKeys[4] = {"KX0", "KY0", "KX1", "KY1"};
    for (int i = 0; i < 4; ++i) {
      const char* ap_Text = ip_Lookup(ip_Context, kKeys[i]);
      if (ap_Text == nullptr) {
        *op_Reason = std::string("Bad Request: a known length needs the key ") + kKeys[i];
        return false;
      }
      double a_Percent = 0;
      if (!read_number(kKeys[i], ap_Text, 0, 100, &a_Percent, op_Reason)) return false;
      // Even entries are x and scale with the width, odd ones are y and scale with the height. The
      // fraction is kept: 25.5 % of 1280 gives 326.4.
      r.f_KnownLength[i] = a_Percent * (i % 2 == 0 ? i_StreamWidth : i_StreamHeight) / 100;
    }
  }
  // A calibration on the installer's screen, as set_calibration_parameters
  // would take it (whole percent truncated to stream pixels).
  static const char* const kCal[10] = {"XR", "YR", "XG", "YG", "XY", "YY", "XB", "YB", "XM", "YM"};
  // Left uninitialised; it is read only once all ten keys have been counted.
  double a_Given[10];
  int a_Count = 0;
  for (int i = 0; i < 10; ++i) {
    const char* ap_Text = ip_Lookup(ip_Context, kCal[i]);
    if (ap_Text == nullptr) continue;
    if (!read_number(kCal[i], ap_Text, i < 8 ? 0 : 0.01, i < 8 ? 100 : 10000, &a_Given[i],
                     op_Reason)) {
      return false;
    }
    ++a_Count;
  }
  if (a_Count != 0 && a_Count != 10) {
    *op_Reason = "Bad Request: an unsaved calibration needs all of XR..YB, XM and YM";
    return false;
  }
  r.b_Unsaved = a_Count == 10;
  if (r.b_Unsaved) {
    for (int i = 0; i < 8; ++i) {
      // Integer arithmetic truncates twice: 33.7 becomes 33, and 33 * 1280 / 100 gives 422, not
      // 422.4.
      r.f_Points[i] = double(int(a_Given[i]) * (i % 2 == 0 ? i_StreamWidth : i_StreamHeight) / 100);
    }
    r.f_WidthM = a_Given[8];
    r.f_HeightM = a_Given[9];
  }
  return true;
}

std::string get_calibration_suggestion(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                       int32_t i_StreamHeight,
                                       const calibration_request& i_Request) {
  camera_fit_settings a_Settings = settings_of(i_Request);
  const camera_fit_result& a_Fit = current_fit(a_Settings, i_StreamWidth, i_StreamHeight);
  // A fit that failed despite enough observations passes on, and suggest_calibration returns its
  // reason.
  if (!a_Fit.b_Ok && a_Fit.i_Observations < a_Settings.i_MinObservations) {
    return not_enough(a_Fit, a_Settings);
  }
  std::vector<double> a_AOI;
  for (int i = 0; i < 8; ++i) a_AOI.push_back(i_Params.i_AOICircle[i]);
  calibration_suggestion s = suggest_calibration(a_Fit, a_AOI, i_StreamWidth, i_StreamHeight);
  if (!s.b_Ok) {
    return format_text("no suggestion;%s", s.s_Reason.c_str());
  }
  const int* p = s.i_Percent;
  const camera_model& c = a_Fit.m_Camera;
  return format_text("%d;%d;%d;%d;%d;%d;%d;%d;%.2f;%.2f;%.2f;%.1f;%.0f;%d;%.1f;%s%s", p[0], p[1],
                     p[2], p[3], p[4], p[5], p[6], p[7], s.f_WidthM, s.f_HeightM, c.m_Height,
                     c.m_Tilt * 180.0 / M_PI, c.m_Focal, a_Fit.i_Used, s.f_ExpectedErrorPercent,
                     s.b_Ready ? "ready" : "not ready;", s.b_Ready ? "" : s.s_Missing.c_str());
}

std::string get_calibration_health(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                   int32_t i_StreamHeight, const calibration_request& i_Request) {
  camera_fit_settings a_Settings = settings_of(i_Request);
  double a_Points[8];
  for (int i = 0; i < 8; ++i) {
    a_Points[i] = i_Request.b_Unsaved ? i_Request.f_Points[i] : i_Params.i_Circle[i];
  }
  floor_homography a_Cal;
  // Tested before the fit, so an unusable calibration is reported without the cost of fitting,
  // even when there are too few people.
  if (!a_Cal.from_calibration(a_Points,
                              i_Request.b_Unsaved ? i_Request.f_WidthM : i_Params.f_WRectM,
                              i_Request.b_Unsaved ? i_Request.f_HeightM : i_Params.f_HRectM)) {
    return "no calibration";
  }
  const camera_fit_result& a_Fit = current_fit(a_Settings, i_StreamWidth, i_StreamHeight);
  if (!a_Fit.b_Ok && a_Fit.i_Observations < a_Settings.i_MinObservations) {
    return not_enough(a_Fit, a_Settings);
  }
  calibration_health h =
      check_calibration(a_Fit, a_Cal, g_PeopleCollector.get_recent(k_RecentForHealth), a_Settings);
  // b_Ok without b_Judged means the check ran but reached no verdict: the floors differ in shape,
  // or the scale is too uncertain. The reason says which.
  if (!h.b_Ok || !h.b_Judged) {
    return format_text("cannot judge;%s", h.s_Reason.c_str());
  }
  return format_text("%.2f;%.2f;%d;%s;%+.0f;%.0f;%s", h.f_MedianHeight, h.f_Spread, h.i_People,
                     h.b_Consistent ? "consistent" : "off", h.f_OffPercent, h.f_UncertaintyPercent,
                     i_Request.b_Unsaved ? "unsaved" : "stored");
}
