// The calibration suggestion and health check. See calibration_advisor.h.
#include "calibration_advisor.h"

#include <syslog.h>

#include <cmath>
#include <vector>

#include "calibration_fit.h"
#include "text_format.h"

people_collector g_PeopleCollector;

namespace {

const size_t k_RecentForHealth = 600;

// The last fit, redone only when enough new people were seen since, so that
// a page asking every few seconds costs no more than an occasional fit.
struct fit_cache {
  bool b_Valid = false;
  uint64_t l_Total = 0;
  int i_Width = 0, i_Height = 0;
  camera_fit_result m_Fit;
};
fit_cache g_FitCache;

const camera_fit_result& current_fit(const camera_fit_settings& i_Settings, int32_t i_Width,
                                     int32_t i_Height) {
  uint64_t a_Total = g_PeopleCollector.total();
  uint64_t a_New = a_Total - g_FitCache.l_Total;
  bool a_Stale =
      !g_FitCache.b_Valid || g_FitCache.i_Width != i_Width || g_FitCache.i_Height != i_Height ||
      (a_New > 0 &&
       (!g_FitCache.m_Fit.b_Ok || a_New >= std::max<uint64_t>(50, g_PeopleCollector.size() / 10)));
  if (a_Stale) {
    g_FitCache.m_Fit =
        fit_camera(g_PeopleCollector.get_observations(), i_Width, i_Height, i_Settings);
    const camera_fit_result& f = g_FitCache.m_Fit;
    syslog(LOG_INFO,
           "Camera fit on %d people: %d used, height %.2f m, tilt %.1f deg, focal %.0f px, "
           "spread %.3f%s%s",
           f.i_Observations, f.i_Used, f.m_Camera.m_Height, f.m_Camera.m_Tilt * 180.0 / M_PI,
           f.m_Camera.m_Focal, f.f_Spread, f.b_Ok ? "" : ": ", f.s_Reason.c_str());
    g_FitCache.b_Valid = true;
    g_FitCache.l_Total = a_Total;
    g_FitCache.i_Width = i_Width;
    g_FitCache.i_Height = i_Height;
  }
  return g_FitCache.m_Fit;
}

std::string not_enough(const camera_fit_result& i_Fit, const camera_fit_settings& i_Settings) {
  return format_text("not enough data;%d;%d", i_Fit.i_Observations, i_Settings.i_MinObservations);
}

}  // namespace

void collect_people(const std::vector<t_PersonBox>& i_Boxes) {
  g_PeopleCollector.add_boxes(i_Boxes);
}

std::string get_calibration_suggestion(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                       int32_t i_StreamHeight) {
  camera_fit_settings a_Settings;
  const camera_fit_result& a_Fit = current_fit(a_Settings, i_StreamWidth, i_StreamHeight);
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
  return format_text("%d;%d;%d;%d;%d;%d;%d;%d;%.2f;%.2f;%.2f;%.1f;%.0f;%d;%.1f", p[0], p[1], p[2],
                     p[3], p[4], p[5], p[6], p[7], s.f_WidthM, s.f_HeightM, c.m_Height,
                     c.m_Tilt * 180.0 / M_PI, c.m_Focal, a_Fit.i_Used, s.f_ExpectedErrorPercent);
}

std::string get_calibration_health(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                   int32_t i_StreamHeight) {
  camera_fit_settings a_Settings;
  double a_Points[8];
  for (int i = 0; i < 8; ++i) a_Points[i] = i_Params.i_Circle[i];
  floor_homography a_Cal;
  if (!a_Cal.from_calibration(a_Points, i_Params.f_WRectM, i_Params.f_HRectM)) {
    return "no calibration";
  }
  const camera_fit_result& a_Fit = current_fit(a_Settings, i_StreamWidth, i_StreamHeight);
  if (!a_Fit.b_Ok && a_Fit.i_Observations < a_Settings.i_MinObservations) {
    return not_enough(a_Fit, a_Settings);
  }
  calibration_health h =
      check_calibration(a_Fit, a_Cal, g_PeopleCollector.get_recent(k_RecentForHealth), a_Settings);
  if (!h.b_Ok) {
    return format_text("no check;%s", h.s_Reason.c_str());
  }
  return format_text("%.2f;%.2f;%d;%s;%+.0f", h.f_MedianHeight, h.f_Spread, h.i_People,
                     h.b_Consistent ? "consistent" : "off", h.f_OffPercent);
}
