// Reads and writes the annotation file of vtest.avi frames
// (tests/data/vtest_feet.txt): per annotated frame a foot point for every
// person whose feet are visible and, beside it, the top of that person's head.
//
//   vtest_annotations heads FILE     proposes the top of the head of every
//       person who has none yet, from the difference to the video's
//       background (the median of every 8th frame): the highest row of a
//       column band above the foot that still differs, walking up from the
//       foot until the band stays empty; writes FILE back. Then check them.
//   vtest_annotations set FILE FRAME INDEX HX,HY   sets person INDEX (0 = the
//       first of the line) of FRAME to the head top HX,HY; writes FILE back.
//   vtest_annotations draw FILE DIR  writes each annotated frame enlarged
//       four times with a 10 px grid (labelled every 50 px), feet (blue) and
//       head tops (magenta) numbered as in the file, into DIR, to check by eye.
//   vtest_annotations fit FILE [MEAN_HEIGHT_M] [WIDTH_M HEIGHT_M U V]  fits
//       the application's camera model (calibration_fit) to the annotated
//       heads and feet, people MEAN_HEIGHT_M tall on average (1.70), and
//       prints the camera, a floor calibration of WIDTH_M x HEIGHT_M (4 x 6)
//       centred on the floor below stream pixel (U, V) (the middle of the
//       paved square) in whole percent, and the errors it measures.
//   vtest_annotations convert FILE OUT GEOMETRY  writes FILE's points in the
//       stream GEOMETRY ("crop" or "squeeze", optionally ":WxH") into OUT,
//       dropping those that fall outside the new picture.
//
// The file's "stream WxH FIT" line says how its stream pictures come from
// the 768 x 576 frames: "squeeze" (the whole frame scaled to W x H) or
// "crop" (the centred window of the stream's aspect, scaled to W x H, as the
// host video service does). Without the line: 640 x 360 squeeze.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "calibration_fit.h"
#include "vtest_frames.h"

namespace {

using vtest::Annotations;
using vtest::Person;

// Foreground: the grey level differs from the background's by more than this.
const int kForeground = 28;

// The median of every 8th frame, in the stream geometry: the scene without
// its walkers.
cv::Mat background(const vtest::Geometry& geometry) {
  cv::VideoCapture video(vtest::kVideo);
  std::vector<cv::Mat> samples;
  cv::Mat frame;
  for (int index = 0; video.read(frame); ++index) {
    if (index % 8 != 0) continue;
    cv::Mat stream, grey;
    vtest::to_stream(frame, geometry, &stream);
    cv::cvtColor(stream, grey, cv::COLOR_BGR2GRAY);
    samples.push_back(grey);
  }
  cv::Mat median(samples.at(0).size(), CV_8U);
  std::vector<uint8_t> values(samples.size());
  for (int y = 0; y < median.rows; ++y) {
    for (int x = 0; x < median.cols; ++x) {
      for (size_t i = 0; i < samples.size(); ++i) values[i] = samples[i].at<uint8_t>(y, x);
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      median.at<uint8_t>(y, x) = values[values.size() / 2];
    }
  }
  return median;
}

// The highest differing row of the band above the foot, and the middle of its
// differing pixels; false when nothing above the foot differs.
bool head_top(const cv::Mat& mask, const Person& p, float* hx, float* hy) {
  const int fx = static_cast<int>(std::lround(p.x));
  const int fy = std::min(mask.rows - 1, static_cast<int>(std::lround(p.y)));
  const int half = 5;
  int top = -1, empty = 0;
  for (int y = fy; y >= 0 && y > fy - 150; --y) {
    int count = 0;
    for (int x = std::max(0, fx - half); x <= std::min(mask.cols - 1, fx + half); ++x)
      count += mask.at<uint8_t>(y, x) != 0;
    if (count >= 2) {
      top = y;
      empty = 0;
    } else if (++empty > 3 && top >= 0) {
      break;
    }
  }
  if (top < 0) return false;
  double sum = 0;
  int n = 0;
  for (int y = top; y < std::min(mask.rows, top + 3); ++y)
    for (int x = std::max(0, fx - half); x <= std::min(mask.cols - 1, fx + half); ++x)
      if (mask.at<uint8_t>(y, x)) {
        sum += x;
        ++n;
      }
  *hx = static_cast<float>(n ? sum / n : fx);
  *hy = static_cast<float>(top);
  return true;
}

int propose_heads(const std::string& path) {
  Annotations a;
  if (!vtest::read_annotations(path, &a)) return 1;
  const cv::Mat bg = background(a.geometry);
  std::map<int, cv::Mat> frames;
  if (!vtest::read_frames(a, &frames)) return 1;
  int proposed = 0, missing = 0;
  for (auto& entry : a.frames) {
    cv::Mat grey, diff, mask;
    cv::cvtColor(frames.at(entry.first), grey, cv::COLOR_BGR2GRAY);
    cv::absdiff(grey, bg, diff);
    cv::threshold(diff, mask, kForeground, 255, cv::THRESH_BINARY);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U));
    for (Person& p : entry.second) {
      if (p.has_head()) continue;
      if (head_top(mask, p, &p.hx, &p.hy)) {
        ++proposed;
      } else {
        ++missing;
      }
    }
  }
  std::printf("%d head tops proposed, %d people without one\n", proposed, missing);
  return vtest::write_annotations(path, a) ? 0 : 1;
}

int set_head(const std::string& path, int frame, int index, const std::string& point) {
  Annotations a;
  if (!vtest::read_annotations(path, &a)) return 1;
  auto it = a.frames.find(frame);
  float hx, hy;
  if (it == a.frames.end() || index < 0 || index >= static_cast<int>(it->second.size()) ||
      std::sscanf(point.c_str(), "%f,%f", &hx, &hy) != 2) {
    std::fprintf(stderr, "vtest_annotations: no person %d in frame %d, or bad point %s\n", index,
                 frame, point.c_str());
    return 1;
  }
  it->second[index].hx = hx;
  it->second[index].hy = hy;
  return vtest::write_annotations(path, a) ? 0 : 1;
}

int draw(const std::string& path, const std::string& dir) {
  Annotations a;
  if (!vtest::read_annotations(path, &a)) return 1;
  std::map<int, cv::Mat> frames;
  if (!vtest::read_frames(a, &frames)) return 1;
  const int k = 4;
  for (const auto& entry : a.frames) {
    cv::Mat big;
    cv::resize(frames.at(entry.first), big, cv::Size(), k, k, cv::INTER_NEAREST);
    for (int x = 0; x < a.geometry.width; x += 10)
      cv::line(big, {x * k, 0}, {x * k, big.rows},
               x % 50 ? cv::Scalar(90, 90, 90) : cv::Scalar(0, 200, 255), 1);
    for (int y = 0; y < a.geometry.height; y += 10)
      cv::line(big, {0, y * k}, {big.cols, y * k},
               y % 50 ? cv::Scalar(90, 90, 90) : cv::Scalar(0, 200, 255), 1);
    for (int y = 0; y < a.geometry.height; y += 50)
      for (int x = 0; x < a.geometry.width; x += 100)
        cv::putText(big, std::to_string(x) + "," + std::to_string(y), {x * k + 3, y * k + 14},
                    cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 200, 255), 1);
    for (size_t i = 0; i < entry.second.size(); ++i) {
      const Person& p = entry.second[i];
      const cv::Point foot(cvRound(p.x * k), cvRound(p.y * k));
      cv::drawMarker(big, foot, cv::Scalar(255, 80, 0), cv::MARKER_CROSS, 12, 2);
      cv::putText(big, std::to_string(i), foot + cv::Point(6, 16), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                  cv::Scalar(255, 80, 0), 2);
      if (p.has_head()) {
        const cv::Point head(cvRound(p.hx * k), cvRound(p.hy * k));
        cv::line(big, head - cv::Point(10, 0), head + cv::Point(10, 0), cv::Scalar(255, 0, 255), 2);
        cv::putText(big, std::to_string(i), head + cv::Point(12, -4), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    cv::Scalar(255, 0, 255), 2);
      }
    }
    // Beside the whole frame, each person's surroundings side by side in one
    // row, numbered as in the file, at the same enlargement and grid.
    const int half_w = 20, above = 95, below = 10;
    cv::Mat people((above + below) * k + 20,
                   static_cast<int>(entry.second.size()) * (2 * half_w * k + 8), CV_8UC3,
                   cv::Scalar(0, 0, 0));
    for (size_t i = 0; i < entry.second.size(); ++i) {
      const Person& p = entry.second[i];
      const cv::Rect want(cvRound(p.x - half_w) * k, cvRound(p.y - above) * k, 2 * half_w * k,
                          (above + below) * k);
      const cv::Rect part = want & cv::Rect(0, 0, big.cols, big.rows);
      const cv::Point at(static_cast<int>(i) * (2 * half_w * k + 8) + (part.x - want.x),
                         20 + (part.y - want.y));
      big(part).copyTo(people(cv::Rect(at, part.size())));
      char label[64];
      std::snprintf(label, sizeof label, "%zu: y %d-%d", i, cvRound(p.y - above),
                    cvRound(p.y + below));
      cv::putText(people, label, {static_cast<int>(i) * (2 * half_w * k + 8), 14},
                  cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1);
    }
    const std::string out = dir + "/annotated-" + std::to_string(entry.first) + ".png";
    const std::string out_people = dir + "/people-" + std::to_string(entry.first) + ".png";
    if (!cv::imwrite(out, big) || !cv::imwrite(out_people, people)) {
      std::fprintf(stderr, "vtest_annotations: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}

int convert(const std::string& path, const std::string& out, const std::string& geometry_text) {
  Annotations a;
  if (!vtest::read_annotations(path, &a)) return 1;
  vtest::Geometry to;
  if (!vtest::parse_geometry(geometry_text, a.geometry, &to)) {
    std::fprintf(stderr, "vtest_annotations: bad geometry %s\n", geometry_text.c_str());
    return 1;
  }
  Annotations b;
  b.geometry = to;
  b.comments = a.comments;
  int dropped = 0;
  for (const auto& entry : a.frames) {
    std::vector<Person>& people = b.frames[entry.first];
    for (const Person& p : entry.second) {
      Person q = p;
      vtest::convert_point(a.geometry, to, p.x, p.y, &q.x, &q.y);
      if (p.has_head()) vtest::convert_point(a.geometry, to, p.hx, p.hy, &q.hx, &q.hy);
      // A foot outside the new picture is not visible there.
      if (q.x < 0 || q.y < 0 || q.x >= to.width || q.y >= to.height) {
        ++dropped;
        continue;
      }
      people.push_back(q);
    }
  }
  std::printf("%d people outside the new picture dropped\n", dropped);
  return vtest::write_annotations(out, b) ? 0 : 1;
}

int fit(const std::string& path, double mean_height, double width_m, double height_m, double u,
        double v) {
  Annotations a;
  if (!vtest::read_annotations(path, &a)) return 1;
  std::vector<t_HeadFoot> people;
  for (const auto& entry : a.frames)
    for (const Person& p : entry.second)
      if (p.has_head()) people.push_back({p.x, p.y, p.hx, p.hy});
  camera_fit_settings settings;
  settings.f_MeanPersonHeight = mean_height;
  settings.i_MinObservations = 20;
  const int w = a.geometry.width, h = a.geometry.height;
  const camera_fit_result result = fit_camera(people, w, h, settings);
  if (!result.b_Ok) {
    std::fprintf(stderr, "vtest_annotations: no fit: %s\n", result.s_Reason.c_str());
    return 1;
  }
  const camera_model& c = result.m_Camera;
  std::printf(
      "%d people (%d kept), %.2f m tall on average: camera %.2f m up, tilted %.1f deg down, "
      "focal %.0f px (horizontal field of view %.0f deg); height residual spread %.1f %%; a 2 m "
      "distance from this fit alone: +-%.1f %%\n",
      result.i_Observations, result.i_Used, mean_height, c.m_Height, c.m_Tilt * 180 / M_PI,
      c.m_Focal, 2 * std::atan(w / 2.0 / c.m_Focal) * 180 / M_PI, result.f_Spread * 100,
      result.f_FitDistanceSigma * 100);
  double cx, cy;
  if (!c.floor_point(u, v, &cx, &cy)) {
    std::fprintf(stderr, "vtest_annotations: (%g, %g) is above the horizon\n", u, v);
    return 1;
  }
  // Red, green, yellow, blue: the origin, the end of the width edge, the end
  // of the height edge (away from the camera), the opposite corner.
  const double corners[4][2] = {{cx - width_m / 2, cy - height_m / 2},
                                {cx + width_m / 2, cy - height_m / 2},
                                {cx - width_m / 2, cy + height_m / 2},
                                {cx + width_m / 2, cy + height_m / 2}};
  double exact[8], rounded[8];
  std::printf("calibration %.0f m x %.0f m, corners (red, green, yellow, blue) in %% of %dx%d:",
              width_m, height_m, w, h);
  for (int k = 0; k < 4; ++k) {
    if (!c.project(corners[k][0], corners[k][1], 0, &exact[2 * k], &exact[2 * k + 1])) return 1;
    const double px = std::round(exact[2 * k] / w * 100),
                 py = std::round(exact[2 * k + 1] / h * 100);
    rounded[2 * k] = px / 100 * w;
    rounded[2 * k + 1] = py / 100 * h;
    std::printf(" (%.0f %%, %.0f %%)", px, py);
  }
  std::printf("\n");
  std::printf(
      "error of 2 m distances inside it against the fitted camera: %.1f %% (rounding to whole "
      "percent)\n",
      distance_error_at_2m(c, rounded, width_m, height_m) * 100);
  floor_homography floor;
  if (floor.from_calibration(rounded, width_m, height_m)) {
    const calibration_health health = check_calibration(result, floor, people, settings);
    std::printf(
        "the annotated people under it: median %.2f m tall, spread %.2f m, distances off by %+.1f "
        "%%\n",
        health.f_MedianHeight, health.f_Spread, health.f_OffPercent);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "heads" && argc == 3) return propose_heads(argv[2]);
  if (mode == "set" && argc == 6)
    return set_head(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (mode == "draw" && argc == 4) return draw(argv[2], argv[3]);
  if (mode == "convert" && argc == 5) return convert(argv[2], argv[3], argv[4]);
  if (mode == "fit" && (argc == 3 || argc == 4 || argc == 8))
    return fit(argv[2], argc > 3 ? std::atof(argv[3]) : 1.70, argc > 4 ? std::atof(argv[4]) : 4.0,
               argc > 4 ? std::atof(argv[5]) : 6.0, argc > 4 ? std::atof(argv[6]) : 400.0,
               argc > 4 ? std::atof(argv[7]) : 190.0);
  std::fprintf(stderr,
               "usage: vtest_annotations heads FILE | set FILE FRAME INDEX HX,HY | draw FILE DIR | "
               "convert FILE OUT crop|squeeze[:WxH] | fit FILE [MEAN_HEIGHT_M [W_M H_M U V]]\n");
  return 2;
}
