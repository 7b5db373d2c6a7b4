// The camera fit on head and foot points made by known cameras, the
// suggested calibration it gives, the health check, and the collector.
#include "calibration_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "people_collector.h"

namespace {

const double kPi = 3.14159265358979323846;
const int kW = 640, kH = 360;

struct CameraCase {
  const char* name;
  double height_m, tilt_deg, hfov_deg;
  bool judged_without_input;  // the health check's verdict needs no known length or lens
};
void PrintTo(const CameraCase& c, std::ostream* os) {
  *os << c.name;
}

camera_model truth_of(const CameraCase& c) {
  camera_model m;
  m.m_Height = c.height_m;
  m.m_Tilt = c.tilt_deg * kPi / 180;
  m.m_Focal = (kW / 2.0) / std::tan(c.hfov_deg * kPi / 360);
  m.m_Cx = kW / 2.0;
  m.m_Cy = kH / 2.0;
  return m;
}

// The picture rows of the top and bottom of the box of an upright 0.45 m
// wide rectangle i_H tall across the line of sight at floor point (x, y).
bool box_rows(const camera_model& cam, double x, double y, double i_H, double* op_Top,
              double* op_Bottom) {
  const double dist = std::hypot(x, y), sx = y / dist, sy = -x / dist;
  double u, v;
  *op_Top = 1e9;
  *op_Bottom = -1e9;
  for (double k : {-0.225, 0.225}) {
    if (!cam.project(x + k * sx, y + k * sy, 0, &u, &v)) return false;
    *op_Bottom = std::max(*op_Bottom, v);
    if (!cam.project(x + k * sx, y + k * sy, i_H, &u, &v)) return false;
    *op_Top = std::min(*op_Top, v);
  }
  return true;
}

// People 1.55 to 1.90 m tall anywhere on the visible floor, as a detector's
// boxes report them (head straight above the foot in the picture), with a
// pixel of noise; a share of them sitting (1.2 m) or children (1.0 m).
std::vector<t_HeadFoot> observe(const camera_model& cam, int n, double outliers, unsigned seed = 7,
                                double i_OneHeight = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(0, 1), noise(-1, 1);
  std::vector<t_HeadFoot> out;
  while (int(out.size()) < n) {
    double u = 0.05 * kW + 0.9 * kW * U(rng), v = 0.2 * kH + 0.78 * kH * U(rng);
    double x, y;
    if (!cam.floor_point(u, v, &x, &y)) continue;
    double h = i_OneHeight > 0 ? i_OneHeight : 1.55 + 0.35 * U(rng);
    if (U(rng) < outliers) h = U(rng) < 0.5 ? 1.2 : 1.0;
    double top, bottom;
    bool ok = box_rows(cam, x, y, h, &top, &bottom);
    const double dist = std::hypot(x, y), sx = y / dist, sy = -x / dist;
    // The detector drops boxes under 0.5 % of the picture.
    double width = 0;
    for (double k : {-0.225, 0.225}) {
      for (double z : {0.0, h}) {
        double pu = u, pv = 0;
        ok = ok && cam.project(x + k * sx, y + k * sy, z, &pu, &pv);
        width = std::max(width, std::fabs(pu - u) * 2);
      }
    }
    if (!ok || top < 2 || width * (bottom - top) < 0.005 * kW * kH) continue;
    out.push_back({float(u), float(bottom + noise(rng)), float(u), float(top + noise(rng))});
  }
  return out;
}

class CameraFitTest : public ::testing::TestWithParam<CameraCase> {};

// The fit finds the camera, and the calibration it suggests measures 2 m
// within 12 % on the true floor (tools/calibration_eval gives the spread
// over many cameras, docs/calibration-eval.md); so does the health check of the true
// calibration, while a calibration 20 % too large is flagged.
TEST_P(CameraFitTest, FindsTheCameraAndSuggestsACalibrationGoodToAFewPercent) {
  const camera_model truth = truth_of(GetParam());
  camera_fit_settings settings;
  // A full collector (24000) is fitted on a bounded subsample.
  const struct {
    int n;
    double outliers;
  } kRuns[] = {{2000, 0.0}, {2000, 0.2}, {24000, 0.2}};
  for (const auto& run : kRuns) {
    const double outliers = run.outliers;
    SCOPED_TRACE(testing::Message() << run.n << " observations, outliers " << outliers);
    std::vector<t_HeadFoot> obs = observe(truth, run.n, outliers);
    camera_fit_result fit = fit_camera(obs, kW, kH, settings);
    ASSERT_TRUE(fit.b_Ok) << fit.s_Reason;
    EXPECT_EQ(fit.i_Observations, run.n);
    EXPECT_LE(fit.i_Used, settings.i_MaxFitObservations);
    EXPECT_NEAR(fit.m_Camera.m_Tilt * 180 / kPi, GetParam().tilt_deg, 3.0);
    EXPECT_NEAR(fit.m_Camera.m_Focal / truth.m_Focal, 1.0, 0.15);
    EXPECT_NEAR(fit.m_Camera.m_Height / truth.m_Height, 1.0, 0.1);
    if (outliers > 0) {
      EXPECT_LT(fit.i_Used, int(obs.size() * 0.9));
    }

    // A fresh install's area of interest (all corners on one spot) counts as
    // the whole picture.
    const std::vector<double> whole = {0, 0, kW, 0, kW, kH, 0, kH}, unset(8, 0.0);
    calibration_suggestion s = suggest_calibration(fit, outliers > 0 ? unset : whole, kW, kH);
    ASSERT_TRUE(s.b_Ok) << s.s_Reason;
    double px[8];
    for (int i = 0; i < 8; ++i) px[i] = double(s.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
    double err = distance_error_at_2m(truth, px, s.f_WidthM, s.f_HeightM);
    EXPECT_GE(err, 0);
    EXPECT_LT(err, 0.12) << s.f_WidthM << " x " << s.f_HeightM;
    EXPECT_GT(s.f_ExpectedErrorPercent, 2.9);
    EXPECT_LT(s.f_ExpectedErrorPercent, 20.0);

    // The measured error stays within the stated one.
    EXPECT_LE(100 * err, s.f_ExpectedErrorPercent);
    EXPECT_EQ(s.b_Ready, s.f_ExpectedErrorPercent <= k_ReadyErrorPercent);

    // The health check of the true calibration and of one 20 % too large
    // and too small: a verdict with the right sign, or (where the people
    // alone fix the scale too loosely, as on the wide camera) none; with
    // the lens's field of view always a verdict.
    camera_fit_settings with_fov = settings;
    with_fov.f_HfovDeg = GetParam().hfov_deg;
    camera_fit_result fov_fit = fit_camera(obs, kW, kH, with_fov);
    ASSERT_TRUE(fov_fit.b_Ok) << fov_fit.s_Reason;
    for (const camera_fit_result* judge : {&fit, &fov_fit}) {
      for (double scale : {1.0, 1.2, 0.8}) {
        floor_homography cal;
        ASSERT_TRUE(cal.from_calibration(px, s.f_WidthM * scale, s.f_HeightM * scale));
        calibration_health health = check_calibration(*judge, cal, obs, settings);
        ASSERT_TRUE(health.b_Ok) << health.s_Reason;
        SCOPED_TRACE(testing::Message()
                     << (judge == &fit ? "no input" : "field of view") << ", scale " << scale
                     << ": median " << health.f_MedianHeight << " off " << health.f_OffPercent
                     << " +- " << health.f_UncertaintyPercent);
        if (judge == &fov_fit || GetParam().judged_without_input) {
          EXPECT_TRUE(health.b_Judged) << health.s_Reason;
        }
        if (!health.b_Judged) {
          EXPECT_NE(health.s_Reason.find("measure one distance on the floor"), std::string::npos);
          continue;
        }
        EXPECT_EQ(health.b_Consistent, scale == 1.0);
        EXPECT_LE(std::fabs(health.f_OffPercent - 100 * (scale - 1)), health.f_UncertaintyPercent);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraFitTest,
                         ::testing::Values(CameraCase{"Mid5m30", 5, 30, 55, true},
                                           CameraCase{"High8mSteep45", 8, 45, 80, true},
                                           CameraCase{"Mid6m23Wide", 6.5, 23.5, 90, false}),
                         [](const ::testing::TestParamInfo<CameraCase>& i) {
                           return i.param.name;
                         });

// What the installer knows fixes what the people leave open. On a wide
// camera (90 degrees across) the people alone leave the focal length loose:
// a best guess, not ready, saying what would fix it. The lens's field of
// view, or one known floor length along or across the line of sight, each
// bring the suggestion within a few percent and its stated error down, and
// the error stays within what is stated.
TEST(CameraFitInputsTest, AKnownLengthOrTheLensFixesTheWideCamera) {
  const CameraCase wide{"Mid6m23Wide", 6.5, 23.5, 90, false};
  const camera_model truth = truth_of(wide);
  const std::vector<t_HeadFoot> obs = observe(truth, 2000, 0.1);
  const std::vector<double> whole = {0, 0, kW, 0, kW, kH, 0, kH};
  // Two floor points 4 m apart, as the page sends them (stream pixels).
  auto length = [&](double x0, double y0, double x1, double y1, camera_fit_settings* s) {
    double u0, v0, u1, v1;
    ASSERT_TRUE(truth.project(x0, y0, 0, &u0, &v0) && truth.project(x1, y1, 0, &u1, &v1));
    const double pts[4] = {u0, v0, u1, v1};
    std::copy(pts, pts + 4, s->f_KnownLength);
    s->f_KnownLengthM = std::hypot(x1 - x0, y1 - y0);
  };
  camera_fit_settings none, fov, across, along;
  fov.f_HfovDeg = wide.hfov_deg;
  length(-2, 16, 2, 16, &across);
  length(1, 12, 1, 16, &along);
  const struct {
    const char* name;
    const camera_fit_settings* settings;
  } kModes[] = {{"no input", &none},
                {"field of view", &fov},
                {"length across", &across},
                {"length along", &along}};
  double plain_expected = 0;
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    camera_fit_result fit = fit_camera(obs, kW, kH, *m.settings);
    ASSERT_TRUE(fit.b_Ok) << fit.s_Reason;
    calibration_suggestion s = suggest_calibration(fit, whole, kW, kH);
    ASSERT_TRUE(s.b_Ok) << s.s_Reason;
    double px[8];
    for (int i = 0; i < 8; ++i) px[i] = double(s.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
    double err = distance_error_at_2m(truth, px, s.f_WidthM, s.f_HeightM);
    EXPECT_LE(100 * err, s.f_ExpectedErrorPercent);
    EXPECT_EQ(s.b_Ready, s.f_ExpectedErrorPercent <= k_ReadyErrorPercent);
    EXPECT_EQ(s.s_Missing.empty(), s.b_Ready);
    if (m.settings == &none) {
      plain_expected = s.f_ExpectedErrorPercent;
      EXPECT_FALSE(s.b_Ready) << "expected error " << s.f_ExpectedErrorPercent;
      EXPECT_EQ(s.s_Missing,
                "the depth scale is uncertain here: measure one distance on the floor, or enter "
                "the lens's field of view");
    } else {
      EXPECT_LT(err, 0.05);
      // Down, though not far with the lens alone: the people's mean height
      // (3 %) still sets the scale, and that the lens does not fix.
      EXPECT_LT(s.f_ExpectedErrorPercent, plain_expected);
    }
  }
}

// Off the picture's centre line a person's two floor corners lie at
// different depths, and the box's bottom edge is the nearer one. On a
// shallow wide camera, where that matters most, people all 1.70 m tall with
// exact boxes give the floor to within the markers' rounding (about 1 %),
// with or without an input; a fit that put the person on the bottom edge's
// floor point had the camera 5 % high and distances several percent off.
TEST(CameraFitInputsTest, PeopleOfOneHeightGiveTheFloorOfAShallowWideCamera) {
  const CameraCase shallow{"Shallow6m15Wide", 6.6, 15, 76, false};
  const camera_model truth = truth_of(shallow);
  std::vector<t_HeadFoot> obs = observe(truth, 2000, 0, 11, 1.70);
  for (t_HeadFoot& o : obs) {  // exact boxes: no noise
    o.f_FootY = std::round(o.f_FootY * 4) / 4;
    o.f_HeadY = std::round(o.f_HeadY * 4) / 4;
  }
  const std::vector<double> whole = {0, 0, kW, 0, kW, kH, 0, kH};
  camera_fit_settings none, fov, length;
  fov.f_HfovDeg = shallow.hfov_deg;
  double u0, v0, u1, v1;
  ASSERT_TRUE(truth.project(-1, 20, 0, &u0, &v0) && truth.project(2, 24, 0, &u1, &v1));
  const double pts[4] = {u0, v0, u1, v1};
  std::copy(pts, pts + 4, length.f_KnownLength);
  length.f_KnownLengthM = 5;
  for (const camera_fit_settings* m : {&none, &fov, &length}) {
    camera_fit_result fit = fit_camera(obs, kW, kH, *m);
    ASSERT_TRUE(fit.b_Ok) << fit.s_Reason;
    SCOPED_TRACE(testing::Message() << "field of view " << m->f_HfovDeg << ", length "
                                    << m->f_KnownLengthM << ": height " << fit.m_Camera.m_Height
                                    << " tilt " << fit.m_Camera.m_Tilt * 180 / kPi << " focal "
                                    << fit.m_Camera.m_Focal / truth.m_Focal);
    EXPECT_NEAR(fit.m_Camera.m_Height / truth.m_Height, 1.0, 0.015);
    calibration_suggestion s = suggest_calibration(fit, whole, kW, kH);
    ASSERT_TRUE(s.b_Ok) << s.s_Reason;
    double px[8];
    for (int i = 0; i < 8; ++i) px[i] = double(s.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
    double err = distance_error_at_2m(truth, px, s.f_WidthM, s.f_HeightM);
    EXPECT_GE(err, 0);
    EXPECT_LT(err, 0.025);
    EXPECT_LE(100 * err, s.f_ExpectedErrorPercent);
  }
}

// Tracked people of their own heights (1.70 m +- 0.09), each seen at ten
// places along a walk, the taller ones walking nearer the camera: a fit
// that takes everyone as 1.70 m reads the near boxes as a steeper
// perspective and the floor several percent off. With the people's numbers
// each person's own height drops out of the perspective, and only their
// mean sets the scale.
TEST(CameraFitInputsTest, TrackedPeopleOfTheirOwnHeightsGiveTheFloor) {
  const CameraCase c{"Tracked5m25", 5.0, 25, 60, true};
  const camera_model truth = truth_of(c);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> U(0, 1);
  std::normal_distribution<double> N(0, 1);
  std::vector<t_HeadFoot> tracked;
  for (int32_t person = 1; person <= 120; ++person) {
    const double z = std::clamp(N(rng), -2.5, 2.5), h = 1.70 + 0.09 * z;
    // Rows from the picture's middle (far) to its bottom (near): the tall
    // ones keep to the near half.
    const double v_from = z > 0 ? 0.65 : 0.5, v_to = z > 0 ? 0.95 : 0.8;
    const double u0 = kW * (0.1 + 0.8 * U(rng)), u1 = kW * (0.1 + 0.8 * U(rng));
    const double v0 = kH * (v_from + (v_to - v_from) * U(rng)),
                 v1 = kH * (v_from + (v_to - v_from) * U(rng));
    for (int k = 0; k < 10; ++k) {
      const double u = u0 + (u1 - u0) * k / 9, v = v0 + (v1 - v0) * k / 9;
      double x, y, top, bottom;
      if (!truth.floor_point(u, v, &x, &y) || !box_rows(truth, x, y, h, &top, &bottom)) continue;
      if (top < 4 || bottom > kH - 1) continue;
      tracked.push_back({float(u), float(bottom), float(u), float(top), person});
    }
  }
  std::vector<t_HeadFoot> untracked = tracked;
  for (t_HeadFoot& o : untracked) o.i_Person = 0;
  const std::vector<double> whole = {0, 0, kW, 0, kW, kH, 0, kH};
  auto error_of = [&](const std::vector<t_HeadFoot>& obs, double* op_Stated) {
    camera_fit_result fit = fit_camera(obs, kW, kH, camera_fit_settings());
    EXPECT_TRUE(fit.b_Ok) << fit.s_Reason;
    calibration_suggestion s = suggest_calibration(fit, whole, kW, kH);
    EXPECT_TRUE(s.b_Ok) << s.s_Reason;
    double px[8];
    for (int i = 0; i < 8; ++i) px[i] = double(s.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
    *op_Stated = s.f_ExpectedErrorPercent;
    return distance_error_at_2m(truth, px, s.f_WidthM, s.f_HeightM);
  };
  double stated_tracked, stated_untracked;
  const double err_tracked = error_of(tracked, &stated_tracked);
  const double err_untracked = error_of(untracked, &stated_untracked);
  EXPECT_GE(err_tracked, 0);
  EXPECT_LT(err_tracked, 0.025) << "untracked: " << err_untracked;
  EXPECT_LE(100 * err_tracked, stated_tracked);
  // The fixture shows the fault: without the numbers the fit is well off.
  EXPECT_GT(err_untracked, 2 * err_tracked);
}

// A scene drawn without a camera: each person as tall as the floor's scale
// at the foot makes 1.70 m (the host's scenes without a [camera] group draw
// them so). No camera over a level floor shows people like that; under the
// scene's own calibration the check must not call it off by a percentage it
// cannot back.
TEST(CameraFitEdgeTest, PeopleWhoFitNoCameraAreNotJudged) {
  const camera_model floor_cam = truth_of({"x", 5, 30, 55, true});
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> U(0, 1);
  // The calibration: a 6 x 4 m rectangle seen by floor_cam.
  const double gx[4] = {-3, 3, -3, 3}, gy[4] = {6, 6, 10, 10};
  double px[8];
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(floor_cam.project(gx[k], gy[k], 0, &px[2 * k], &px[2 * k + 1]));
  floor_homography cal;
  ASSERT_TRUE(cal.from_calibration(px, 6, 4));
  std::vector<t_HeadFoot> obs;
  while (obs.size() < 2000) {
    double u = 0.05 * kW + 0.9 * kW * U(rng), v = 0.3 * kH + 0.68 * kH * U(rng), x0, y0, x1, y1;
    // Pixels per metre at the foot: the square root of the local area scale.
    if (!cal.map(u, v, &x0, &y0) || !cal.map(u + 1, v + 1, &x1, &y1)) continue;
    double a, b, c, d;
    cal.map(u + 1, v, &a, &b);
    cal.map(u, v + 1, &c, &d);
    double area = std::fabs((a - x0) * (d - y0) - (b - y0) * (c - x0));
    double h = (1.55 + 0.35 * U(rng)) / std::sqrt(area);
    if (v - h < 2) continue;
    obs.push_back({float(u), float(v), float(u), float(v - h)});
  }
  // With any lens the installer might enter, too.
  for (double fov : {0.0, 40.0, 55.0, 70.0, 90.0}) {
    camera_fit_settings settings;
    settings.f_HfovDeg = fov;
    camera_fit_result fit = fit_camera(obs, kW, kH, settings);
    calibration_health health = check_calibration(fit, cal, obs, settings);
    EXPECT_FALSE(health.b_Judged) << "field of view " << fov << ": off " << health.f_OffPercent
                                  << " +- " << health.f_UncertaintyPercent;
    if (health.b_Ok) {
      EXPECT_FALSE(health.s_Reason.empty());
    }
  }
}

TEST(CameraFitEdgeTest, FewerThanFiftyPeopleIsNotEnoughData) {
  camera_model truth = truth_of({"x", 5, 30, 55, true});
  camera_fit_settings settings;
  camera_fit_result fit = fit_camera(observe(truth, 49, 0), kW, kH, settings);
  EXPECT_FALSE(fit.b_Ok);
  EXPECT_EQ(fit.s_Reason, "not enough data");
  EXPECT_EQ(fit.i_Observations, 49);
  EXPECT_FALSE(suggest_calibration(fit, {}, kW, kH).b_Ok);
  floor_homography cal;
  EXPECT_EQ(check_calibration(fit, cal, {}, settings).s_Reason, "not enough data");
  // Degenerate boxes (no height) are not observations at all.
  std::vector<t_HeadFoot> flat(200, t_HeadFoot{100, 200, 100, 200});
  EXPECT_EQ(fit_camera(flat, kW, kH, settings).i_Observations, 0);
}

TEST(PeopleCollectorTest, KeepsTheLastNWholeUntouchedBoxes) {
  people_collector c(3);
  // left, top, right, bottom, score, kept, at edge, overlapped
  std::vector<t_PersonBox> boxes = {
      {20, 10, 40, 110, 0.9f, true, false, false},  // kept: foot (30,110), head (30,10)
      {50, 0, 60, 100, 0.9f, true, true, false},    // cut by the edge
      {70, 10, 80, 90, 0.9f, true, false, true},    // overlap filter matched it
      {70, 10, 80, 90, 0.9f, false, false, false},  // dropped by the filters
  };
  c.add_boxes(boxes);
  ASSERT_EQ(c.size(), 1u);
  t_HeadFoot o = c.get_observations()[0];
  EXPECT_EQ(o.f_FootX, 30);
  EXPECT_EQ(o.f_FootY, 110);
  EXPECT_EQ(o.f_HeadY, 10);
  for (int i = 1; i <= 4; ++i) c.add_boxes({{0, 0, 2, float(i), 0.9f, true, false, false}});
  ASSERT_EQ(c.size(), 3u);
  std::vector<t_HeadFoot> all = c.get_observations();
  EXPECT_EQ(all[0].f_FootY, 2);  // oldest of the last three
  EXPECT_EQ(all[2].f_FootY, 4);
  std::vector<t_HeadFoot> recent = c.get_recent(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].f_FootY, 3);
}

// A tracked person gives one observation, and the next only after walking
// the stretch; people without a confirmed track give none; a box that
// cannot be used leaves the track's mark where it was.
TEST(PeopleCollectorTest, OneObservationPerTrackAndStretchOfFloor) {
  people_collector c;
  const t_PersonBox whole = {20, 10, 40, 110, 0.9f, true, false, false};
  const t_PersonBox cut = {20, 10, 40, 110, 0.9f, true, true, false};
  const t_PersonBox dropped = {0, 0, 5, 5, 0.1f, false, false, false};
  // Track 1 stands still for 50 cycles; track 2 walks 0.11 m a cycle; the
  // third person is not confirmed yet. The dropped box has no foot point.
  for (int k = 0; k < 50; ++k) {
    c.add_tracked_boxes({whole, dropped, whole, whole}, {1, 2, 0}, {3.0, 0.11 * k, 9.0},
                        {2.0, 1.0, 9.0}, 0.5);
  }
  // Track 1 once; track 2 every fifth cycle (0.55 m): ten times.
  EXPECT_EQ(c.size(), 11u);
  // Cut by the edge while it walks on: no observation and no new mark, so
  // the first usable box after the stretch gives one.
  c.add_tracked_boxes({cut}, {1}, {3.6}, {2.0}, 0.5);
  EXPECT_EQ(c.size(), 11u);
  c.add_tracked_boxes({whole}, {1}, {3.7}, {2.0}, 0.5);
  EXPECT_EQ(c.size(), 12u);
  c.add_tracked_boxes({whole}, {1}, {3.9}, {2.0}, 0.5);
  EXPECT_EQ(c.size(), 12u);
  // New numbers for the tracks (a new day): track 1 counts afresh.
  c.forget_tracks();
  c.add_tracked_boxes({whole}, {1}, {3.9}, {2.0}, 0.5);
  EXPECT_EQ(c.size(), 13u);
  // Each track's observations carry one person number of its own; the track
  // numbered 1 after the new day is another person.
  std::vector<t_HeadFoot> obs = c.get_observations();
  EXPECT_NE(obs[0].i_Person, 0);
  int32_t a_Track2 = obs[1].i_Person;
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(obs[i].i_Person, a_Track2) << i;
  EXPECT_NE(a_Track2, obs[0].i_Person);
  EXPECT_EQ(obs[11].i_Person, obs[0].i_Person);
  EXPECT_NE(obs[12].i_Person, obs[0].i_Person);
  EXPECT_NE(obs[12].i_Person, a_Track2);
  // Untracked boxes are nobody in particular.
  c.add_boxes({whole});
  EXPECT_EQ(c.get_recent(1)[0].i_Person, 0);
}

}  // namespace
