// Evaluates the calibration suggestion and the health check on rendered
// synthetic scenes with known cameras: for each camera of a table (height 2.5
// to 8.8 m, tilt 13 to 49 degrees, horizontal field of view 33 to 92 degrees,
// 5 to 38 people in view, people 1.70 m tall with 0.09 m standard deviation,
// walking about), the real detector (blob back-end, 16:9 model) runs on the
// rendered frames, the collector keeps the heads and feet, and the fit's
// suggested calibration is measured against the true floor, beside the
// markers' floor (the error of the true camera's own rectangle in whole
// percent). The health check is run on a correct calibration (whole percent,
// as the page stores it) and on that calibration scaled by 1.2 and 0.8.
//
//   build/.../tools/calibration_eval [cameras] [frames] [exact|independent|cycles]
//
// "exact" takes the boxes from the scene's geometry instead of the detector;
// "independent" as many exact boxes of people each seen once at a random
// floor point. By default the detector's people are tracked on the true
// floor and the collector takes one observation per track and half metre,
// as the application does; "cycles" takes every box of every cycle instead.
// SDM_EVAL_SAME_HEIGHT=1 makes everyone 1.70 m; SDM_EVAL_OWN_HEIGHTS=0 fits
// everyone as a person of the mean height, as if untracked;
// SDM_EVAL_ONLY=k evaluates the k-th camera (from 0) alone. Ten people per person in view
// cross per 200 frames (more frames: more people, as many at a time), so long
// runs fill the collector beyond what one fit weighs.
#include <glib.h>
#include <hostcam/hostcam.h>
#include <unistd.h>
#include <vdo-host.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "calibration_fit.h"
#include "location_controller_larod.h"
#include "people_collector.h"
#include "people_tracker.h"
#include "social_distance_controller.h"

namespace {

const int kSceneW = 1920, kSceneH = 1080, kW = 640, kH = 360;

struct Camera {
  double height, tilt_deg, hfov_deg;
};

camera_model model_of(const Camera& c, double scale) {
  camera_model m;
  m.m_Height = c.height;
  m.m_Tilt = c.tilt_deg * M_PI / 180;
  m.m_Focal = scale * (kSceneW / 2.0) / std::tan(c.hfov_deg * M_PI / 360);
  m.m_Cx = scale * kSceneW / 2.0;
  m.m_Cy = scale * kSceneH / 2.0;
  return m;
}

// A scene with this camera: i_People people of random height (1.70 m, 0.09 m
// standard deviation), each crossing the floor once between two random
// points seen in the lower three quarters of the picture; before and after that
// they wait behind the camera, where it cannot see them. Many different
// people matter: with few, their heights go with where they walk.
std::vector<double> g_Heights;  // metres, of the people of the last scene written
// Everyone exactly 1.70 m (SDM_EVAL_SAME_HEIGHT): what the fit does without
// the people's spread.
bool g_SameHeight = false;

std::string write_scene(const std::string& path, const Camera& c, unsigned seed, double span,
                        int i_People) {
  g_Heights.clear();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(0, 1);
  std::normal_distribution<double> N(0, 1);
  camera_model cam = model_of(c, 1.0);
  const double ox = -2.0, oy = c.height / std::tan(c.tilt_deg * M_PI / 180) - 2.0;
  std::ostringstream s;
  char focal[32];
  std::snprintf(focal, sizeof focal, "%.1f", cam.m_Focal);
  s << "[scene]\nsize=" << kSceneW << "x" << kSceneH << "\nfps=10\nrectangle=4x4\ngrid=0\n"
    << "[camera]\nheight=" << c.height << "\ntilt=" << c.tilt_deg << "\nfocal=" << focal << "\n";
  auto floor_point = [&](double* rx, double* ry) {
    for (;;) {
      double u = kSceneW * (0.05 + 0.9 * U(rng)), v = kSceneH * (0.3 + 0.68 * U(rng)), x, y;
      if (cam.floor_point(u, v, &x, &y)) {
        *rx = (x - ox) * 100;
        *ry = (y - oy) * 100;
        return;
      }
    }
  };
  const double away_x = -ox * 100, away_y = (-5.0 - oy) * 100;  // 5 m behind the camera
  for (int i = 0; i < i_People; ++i) {
    double x0, y0, x1, y1;
    floor_point(&x0, &y0);
    floor_point(&x1, &y1);
    double walk = 6 + 8 * U(rng), t0 = (span - walk) * U(rng);
    double hue = i % 6;  // six hues 60 degrees apart
    double f = 0, r = 0, g = 0, b = 0;
    switch (int(hue)) {
      case 0:
        r = 1, g = f;
        break;
      case 1:
        r = 1 - f, g = 1;
        break;
      case 2:
        g = 1, b = f;
        break;
      case 3:
        g = 1 - f, b = 1;
        break;
      case 4:
        r = f, b = 1;
        break;
      default:
        r = 1, b = 1 - f;
        break;
    }
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", int(30 + 200 * r), int(30 + 200 * g),
                  int(30 + 200 * b));
    int height_cm =
        g_SameHeight ? 170 : int(std::lround(std::clamp(170 + 9 * N(rng), 145.0, 195.0)));
    g_Heights.push_back(height_cm / 100.0);
    s << "[person:p" << i << "]\ncolour=" << colour << "\nwidth=45\nheight=" << height_cm
      << "\npath=0:" << away_x << "," << away_y << " " << t0 << ":" << away_x << "," << away_y
      << " " << t0 << ":" << x0 << "," << y0 << " " << t0 + walk << ":" << x1 << "," << y1 << " "
      << t0 + walk << ":" << away_x << "," << away_y << "\n";
  }
  std::ofstream(path) << s.str();
  return path;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int cameras = argc > 1 ? std::atoi(argv[1]) : 20;
  int frames = argc > 2 ? std::atoi(argv[2]) : 200;
  const bool exact_boxes = argc > 3 && std::string(argv[3]) == "exact";
  const bool every_cycle = argc > 3 && std::string(argv[3]) == "cycles";
  const bool independent = argc > 3 && std::string(argv[3]) == "independent";
  std::string dir = g_dir_make_tmp("calibration-eval-XXXXXX", nullptr);
  // A package of its own with a blob model whose hue tolerance is small:
  // the colour blend that chroma subsampling leaves where two people touch
  // would otherwise join them into one box (a real detector separates them).
  const std::string app = "calibration-eval-" + std::to_string(getpid());
  const std::string package = std::string(SDM_PACKAGES_DIR) + app;
  g_mkdir_with_parents(package.c_str(), 0755);
  std::ofstream(package + "/eval.model")
      << "[model]\nbackend=blob\ninput-width=480\ninput-height=270\n[blob]\nhue-tolerance=5\n";
  hostcam::log_set_stderr(false);
  g_SameHeight = std::getenv("SDM_EVAL_SAME_HEIGHT") != nullptr;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> U(0, 1);
  std::normal_distribution<double> N(0, 1);
  std::vector<double> errors[3], ready_errors[3], floors;
  int within[3] = {0, 0, 0}, ready[3] = {0, 0, 0}, failed[3] = {0, 0, 0};
  int unjudged[2][3] = {{0, 0, 0}, {0, 0, 0}}, flagged_scaled[2] = {0, 0}, flagged_true[2] = {0, 0},
      wrong_sign[2] = {0, 0}, missed_scaled[2] = {0, 0}, checks = 0, sure_scaled[2] = {0, 0},
      sure_flagged[2] = {0, 0};
  std::printf(
      "camera (height tilt hfov) in view, floor | fit height tilt focal/true used of inflation | "
      "error, "
      "expected %%: no input | known length | field of view | health x1 x1.2 x0.8 "
      "uncertainty: no input | field of view\n");
  const int only = std::getenv("SDM_EVAL_ONLY") ? std::atoi(std::getenv("SDM_EVAL_ONLY")) : -1;
  for (int k = 0; k < cameras; ++k) {
    Camera c{2.5 + 6.3 * U(rng), 13 + 36 * U(rng), 33 + 59 * U(rng)};
    if (only >= 0 && k != only) continue;
    const double step = 0.37;
    // 5 to 38 people in view at a time (ten per person in view cross in
    // 200 frames).
    std::mt19937 vrng(2000 + unsigned(k));
    const int in_view = 5 + int(34 * U(vrng));
    std::string scene = write_scene(dir + "/scene-" + std::to_string(k) + ".ini", c, 100 + k,
                                    step * frames, std::max(10, 10 * in_view * frames / 200));
    people_collector collector;
    people_tracker tracker;
    std::mt19937 prng(500 + unsigned(k));
    location_controller_larod detector;
    // The true floor (metres) of the stream's pixels, for the tracks.
    vdo_host::SceneInfo info;
    std::string info_why;
    if (!vdo_host::scene_info(scene, &info, &info_why)) {
      std::printf("%s\n", info_why.c_str());
      return 1;
    }
    const float fx = float(kW) / float(info.width), fy = float(kH) / float(info.height);
    const float rw = float(info.rect_width_m), rh = float(info.rect_height_m);
    const Matrix3x3 to_floor = CreatePerspectiveTransformMatrix(
        Quad(float(info.points[0]) * fx, float(info.points[1]) * fy, float(info.points[2]) * fx,
             float(info.points[3]) * fy, float(info.points[4]) * fx, float(info.points[5]) * fy,
             float(info.points[6]) * fx, float(info.points[7]) * fy),
        Quad(0, 0, rw, 0, 0, rh, rw, rh));
    bool ok = true;
    for (int f = 0; f < frames && ok; ++f) {
      std::ofstream(dir + "/camera.conf")
          << "[camera]\nstate-dir=" << dir << "/state\n[video]\nresolutions=" << kW << "x" << kH
          << "\ntime-scale=0\nstart-time=" << step * f << "\nsource=scene:" << scene << "\n";
      setenv("CAMERA_CONF", (dir + "/camera.conf").c_str(), 1);
      hostcam::config_reload();
      if (exact_boxes || independent) {
        // The boxes the scene's geometry gives (the bounding box of each
        // person's upright rectangle), without rendering or detector: what
        // the fit does on clean data. "independent": as many people, each
        // seen once at a random floor point, so that no person's height
        // goes with where they walk.
        camera_model t = model_of(c, double(kW) / kSceneW);
        std::vector<t_PersonBox> boxes;
        auto add_box = [&](double x, double y, double h) {
          if (!(y > 0.5)) return false;
          double n = std::hypot(x, y), sx = y / n, sy = -x / n, u, v;
          float top = 1e9f, bottom = -1e9f, left = 1e9f, right = -1e9f;
          bool seen = true;
          for (double half : {-0.225, 0.225}) {
            for (double z : {0.0, h}) {
              seen = seen && t.project(x + half * sx, y + half * sy, z, &u, &v);
              top = std::min(top, float(v));
              bottom = std::max(bottom, float(v));
              left = std::min(left, float(u));
              right = std::max(right, float(u));
            }
          }
          if (!seen || top < 2 || bottom > kH - 2 || left < 2 || right > kW - 2) return false;
          if ((right - left) * (bottom - top) < 0.005f * kW * kH) return false;
          boxes.push_back({left, top, right, bottom, 0.9f, true, false, false});
          return true;
        };
        if (independent) {
          for (int i = 0; i < 6; ++i) {
            double u = kW * (0.05 + 0.9 * U(prng)), v = kH * (0.3 + 0.68 * U(prng)), x, y;
            if (!t.floor_point(u, v, &x, &y)) continue;
            add_box(x, y, g_SameHeight ? 1.70 : std::clamp(1.70 + 0.09 * N(prng), 1.45, 1.95));
          }
          collector.add_boxes(boxes);
          continue;
        }
        std::vector<vdo_host::SceneFoot> feet;
        std::string why;
        if (!vdo_host::scene_feet(scene, step * f, kW, kH, &feet, &why)) {
          std::printf("%s\n", why.c_str());
          return 1;
        }
        // Each person tracked without a mistake: one observation per half
        // metre walked, as the application takes them.
        std::vector<int32_t> ids;
        std::vector<double> xs, ys;
        for (const auto& p : feet) {
          const double x = -2.0 + p.ground_x_cm / 100,
                       y = c.height / std::tan(c.tilt_deg * M_PI / 180) - 2.0 + p.ground_y_cm / 100;
          const int who = std::atoi(p.name.c_str() + 1);
          if (!add_box(x, y, g_Heights.at(size_t(who)))) continue;
          ids.push_back(who + 1);
          xs.push_back(x);
          ys.push_back(y);
        }
        collector.add_tracked_boxes(boxes, ids, xs, ys, 0.5);
        continue;
      }
      if (f == 0) {
        ok = detector.init_larod(app, "eval.model", "labels.txt", 480, 270, LAROD_CHIP_CPU, 1000,
                                 false);
        detector.set_sensitivity(0.5f);
      }
      ok = ok && detector.larod_prepare_data_and_do_ai() == 0;
      if (ok && every_cycle) collector.add_boxes(detector.get_person_boxes());
      if (ok && !every_cycle) {
        std::vector<t_FloorPoint> at;
        for (const t_XYPoint& p : detector.get_locations()) {
          Vector3 g = ApplyTransform(to_floor, float(p.x), float(p.y));
          at.push_back({g(0), g(1)});
        }
        std::vector<int32_t> ids = tracker.update(step * f, at);
        std::vector<double> xs, ys;
        for (const t_FloorPoint& a : at) {
          xs.push_back(a.f_X);
          ys.push_back(a.f_Y);
        }
        collector.add_tracked_boxes(detector.get_person_boxes(), ids, xs, ys, 0.5);
      }
    }
    if (!ok) {
      std::printf("the detector failed\n");
      return 1;
    }
    const double scale = double(kW) / kSceneW;
    camera_model truth = model_of(c, scale);
    camera_fit_settings settings;
    const char* own = std::getenv("SDM_EVAL_OWN_HEIGHTS");
    settings.b_OwnHeights = own == nullptr || std::string(own) != "0";
    if (std::getenv("SDM_EVAL_DEBUG") != nullptr) {
      // Residuals under the true camera, by foot row.
      for (int band = 0; band < 6; ++band) {
        std::vector<double> r, px, hs;
        for (const t_HeadFoot& o : collector.get_observations()) {
          if (o.f_FootY >= band * 60 && o.f_FootY < band * 60 + 60) {
            const double a = height_residual(truth, o, 1.70), b = o.f_FootY - o.f_HeadY;
            r.push_back(a);
            px.push_back(b * a / (1 + a));
            hs.push_back(b);
          }
        }
        std::printf(
            "  rows %3d-%3d: %4zu obs, residual p10 %+.3f median %+.3f p90 %+.3f; box %.0f px, "
            "median %+.1f px\n",
            band * 60, band * 60 + 60, r.size(), percentile(r, 0.1), percentile(r, 0.5),
            percentile(r, 0.9), percentile(hs, 0.5), percentile(px, 0.5));
      }
    }
    const std::vector<double> whole = {0, 0, double(kW), 0, double(kW), double(kH), 0, double(kH)};
    // The three modes: nothing but the people, one known length of 2 to 6 m
    // between two floor points seen anywhere in the picture (marked to a
    // pixel), the lens's field of view.
    camera_fit_settings modes[3] = {settings, settings, settings};
    std::mt19937 lrng(1000 + unsigned(k));
    for (;;) {
      double u0 = kW * (0.05 + 0.9 * U(lrng)), v0 = kH * (0.3 + 0.65 * U(lrng)), x0, y0;
      double len = 2 + 4 * U(lrng), ang = 2 * M_PI * U(lrng), u1, v1;
      if (!truth.floor_point(u0, v0, &x0, &y0) ||
          !truth.project(x0 + len * std::cos(ang), y0 + len * std::sin(ang), 0, &u1, &v1) ||
          u1 < 0.03 * kW || u1 > 0.97 * kW || v1 < 0.03 * kH || v1 > 0.97 * kH) {
        continue;
      }
      const double pts[4] = {std::round(u0), std::round(v0), std::round(u1), std::round(v1)};
      double a, b, c2, d;
      truth.floor_point(pts[0], pts[1], &a, &b);
      truth.floor_point(pts[2], pts[3], &c2, &d);
      for (int i = 0; i < 4; ++i) modes[1].f_KnownLength[i] = pts[i];
      modes[1].f_KnownLengthM = std::round(std::hypot(c2 - a, d - b) * 100) / 100;
      break;
    }
    modes[2].f_HfovDeg = c.hfov_deg;
    camera_fit_result fit, fov_fit;
    double err[3] = {-1, -1, -1}, exp_err[3] = {0, 0, 0};
    for (int m = 0; m < 3; ++m) {
      camera_fit_result fm = fit_camera(collector.get_observations(), kW, kH, modes[m]);
      if (m == 0) fit = fm;
      if (m == 2) fov_fit = fm;
      if (std::getenv("SDM_EVAL_DEBUG") != nullptr) {
        std::printf("  mode %d: height %.2f tilt %.1f focal/true %.3f people %.3f used %d\n", m,
                    fm.m_Camera.m_Height, fm.m_Camera.m_Tilt * 180 / M_PI,
                    fm.m_Camera.m_Focal / truth.m_Focal, fm.f_PersonHeight, fm.i_Used);
      }
      calibration_suggestion s = suggest_calibration(fm, whole, kW, kH);
      if (!s.b_Ok) {
        ++failed[m];
        continue;
      }
      double px[8];
      for (int i = 0; i < 8; ++i) px[i] = double(s.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
      err[m] = distance_error_at_2m(truth, px, s.f_WidthM, s.f_HeightM);
      exp_err[m] = s.f_ExpectedErrorPercent;
      errors[m].push_back(err[m]);
      if (100 * err[m] <= exp_err[m]) ++within[m];
      if (s.b_Ready) {
        ++ready[m];
        ready_errors[m].push_back(err[m]);
      }
    }
    // A correct calibration as an installer with a tape measure would set
    // it: the largest floor rectangle of the true camera, in whole percent.
    camera_fit_result exact;
    exact.b_Ok = true;
    exact.m_Camera = truth;
    calibration_suggestion right = suggest_calibration(exact, whole, kW, kH);
    double cal[8];
    for (int i = 0; i < 8; ++i) cal[i] = double(right.i_Percent[i] * (i % 2 == 0 ? kW : kH) / 100);
    // The markers' floor: the error of the true camera's own rectangle, its
    // markers in whole percent. No fit of this camera does better at this
    // rectangle.
    const double floor_err = distance_error_at_2m(truth, cal, right.f_WidthM, right.f_HeightM);
    floors.push_back(floor_err);
    // The health check under the people alone, and with the lens given.
    const char* verdict[2][3];
    const double scales[3] = {1.0, 1.2, 0.8};
    std::vector<t_HeadFoot> recent = collector.get_recent(600);
    double judge_u[2] = {0, 0};
    for (int q = 0; q < 2; ++q) {
      const camera_fit_result& judge = q == 0 ? fit : fov_fit;
      for (int j = 0; j < 3; ++j) {
        floor_homography h;
        h.from_calibration(cal, right.f_WidthM * scales[j], right.f_HeightM * scales[j]);
        calibration_health r = check_calibration(judge, h, recent, settings);
        if (j == 0) judge_u[q] = r.f_UncertaintyPercent;
        verdict[q][j] = !r.b_Ok              ? "none"
                        : !r.b_Judged        ? "?"
                        : r.b_Consistent     ? "ok"
                        : r.f_OffPercent > 0 ? "off+"
                                             : "off-";
        if (std::getenv("SDM_EVAL_DEBUG") != nullptr) {
          std::printf("  health %d x%.1f: %d people, median %.2f m, off %+.1f %% +- %.1f %s\n", q,
                      scales[j], r.i_People, r.f_MedianHeight, r.f_OffPercent,
                      r.f_UncertaintyPercent, r.s_Reason.c_str());
        }
        bool right_sign = (j == 1 && r.f_OffPercent > 0) || (j == 2 && r.f_OffPercent < 0);
        // Where the judging fit's suggestion states at most 10 %, a scaled
        // calibration should be flagged with its sign.
        const double stated = exp_err[q == 0 ? 0 : 2];
        if (j > 0 && err[q == 0 ? 0 : 2] >= 0 && stated <= k_ReadyErrorPercent) {
          ++sure_scaled[q];
          if (r.b_Ok && r.b_Judged && !r.b_Consistent && right_sign) ++sure_flagged[q];
        }
        if (!r.b_Ok || !r.b_Judged) {
          ++unjudged[q][j];
        } else if (j == 0) {
          if (!r.b_Consistent) ++flagged_true[q];
        } else if (!r.b_Consistent) {
          if (right_sign) {
            ++flagged_scaled[q];
          } else {
            ++wrong_sign[q];
          }
        } else {
          ++missed_scaled[q];
        }
      }
    }
    ++checks;
    std::printf(
        "%4.1f %4.1f %4.0f %2d %5.3f | %5.2f %4.1f %4.2f %5d %5d %5.1f | %6.3f %5.1f | %6.3f %5.1f "
        "| %6.3f "
        "%5.1f | %s %s %s %4.1f | %s %s %s %4.1f %s\n",
        c.height, c.tilt_deg, c.hfov_deg, in_view, floor_err, fit.m_Camera.m_Height,
        fit.m_Camera.m_Tilt * 180 / M_PI, fit.m_Camera.m_Focal / truth.m_Focal, fit.i_Used,
        fit.i_Observations, fit.f_Inflation, err[0], exp_err[0], err[1], exp_err[1], err[2],
        exp_err[2], verdict[0][0], verdict[0][1], verdict[0][2], judge_u[0], verdict[1][0],
        verdict[1][1], verdict[1][2], judge_u[1], fit.b_Ok ? "" : fit.s_Reason.c_str());
  }
  const char* names[3] = {"no input", "known length", "field of view"};
  std::printf("\n");
  for (int m = 0; m < 3; ++m) {
    std::printf(
        "%-13s: %zu suggestions of %d: 2 m error median %.1f %%, p90 %.1f %%, max %.1f %%; "
        "within the expected %d; ready %d (their median %.1f %%, max %.1f %%)\n",
        names[m], errors[m].size(), cameras, 100 * percentile(errors[m], 0.5),
        100 * percentile(errors[m], 0.9), 100 * percentile(errors[m], 1.0), within[m], ready[m],
        100 * percentile(ready_errors[m], 0.5), 100 * percentile(ready_errors[m], 1.0));
  }
  std::printf("markers' floor: median %.1f %%, p90 %.1f %%, max %.1f %%\n",
              100 * percentile(floors, 0.5), 100 * percentile(floors, 0.9),
              100 * percentile(floors, 1.0));
  for (int q = 0; q < 2; ++q) {
    std::printf(
        "health (%s): correct ones called off %d of %d; scaled ones flagged with the right sign "
        "%d, wrong sign %d, called consistent %d of %d; cannot judge x1 %d, x1.2 %d, x0.8 %d; "
        "where the stated error is at most 10 %%: flagged with the right sign %d of %d\n",
        q == 0 ? "no input" : "field of view", flagged_true[q], checks, flagged_scaled[q],
        wrong_sign[q], missed_scaled[q], 2 * checks, unjudged[q][0], unjudged[q][1], unjudged[q][2],
        sure_flagged[q], sure_scaled[q]);
  }
  std::string cmd = "rm -rf '" + package + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  if (std::getenv("SDM_EVAL_DEBUG") != nullptr) {
    std::printf("scenes kept in %s\n", dir.c_str());
    return 0;
  }
  cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
