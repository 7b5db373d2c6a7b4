// Recall and precision of the ssd detector over whole stream pictures, and
// where its boxes put feet and head tops, on frames of vtest.avi annotated by
// eye (a foot point and the top of the head of every person whose feet are
// visible, in stream pixels; tests/data/vtest_feet.txt, tools/vtest_frames.h).
//
// Each way of feeding the network is one model file of the ssd back-end
// (NAME.model: the package's staged model file of that name, as it is):
//   crop       a 300 x 300 model: the application converts the centred square
//   squeeze    a 640 x 360 model, fit=squeeze: the whole picture into 300 x 300
//   tiles      a 640 x 360 model, fit=tiles: two 360 x 360 tiles, one batch
//   native-WxH a W x H model, fit=native: the network runs at W x H
// The stream picture reaches the model input as the application's frame step
// makes it (crop to the model's aspect, bilinear scaling). A detection is a
// person among the 12 best detections (those the application examines) with
// a score above the sensitivity; its foot is the middle of its box's bottom
// edge in stream pixels. Detections and annotated feet are matched one to one,
// best score first, to the nearest free foot within 25 pixels.
//
// Prints, per way: recall and precision over all frames for a sweep of
// sensitivities, both for the detector's people and for the foot points left
// after the application's own filters (size anomalies, overlaps), the mean
// time of one detection, and the per-frame counts at --sensitivity.
//
// Offsets (found minus annotated, stream pixels, y downward) of the matched
// detections at --sensitivity: the foot's vertical offset (mean, median), its
// distance (median) and the box top's vertical offset from the head top
// (mean, median), per frame for the application's foot points and overall
// for both.
//
// Usage: ssd_recall [--ways crop,squeeze,...] [--sensitivity S] [--draw DIR]
//                   [--annotations FILE] [--frames DIR] [--geometry G]
//                   [--model-keys "key=value;key=value"]
// --draw writes each frame of the first way with its annotations (blue) and
// detections (green: matched, red: not matched) into DIR; --frames writes the
// bare stream pictures that were annotated into DIR; --geometry measures in
// another stream geometry than the file's ("crop" or "squeeze", optionally
// ":WxH"; the annotations are converted); --model-keys adds keys to every
// way's model file.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "calibration_fit.h"
#include "hostcam/hostcam.h"
#include "larod-host/backend.h"
#include "location_controller_larod.h"
#include "scene_camera.h"
#include "vtest_frames.h"

namespace {

using vtest::kVideo;
// The stream picture's size (the annotation file's geometry, or --geometry).
int g_stream_width = 640;
int g_stream_height = 360;
const size_t kExamined = 12;
const float kMatchDistance = 25.0f;

struct Way {
  std::string name;
  int width;
  int height;
  std::string fit;
  std::string package_model = "";  // a staged model file of the package, used as it is
};

struct Foot {
  float x;
  float y;
  float score;
  float area = 0.0f;  // the box's share of the stream picture
  // The top of the head (annotations) or of the box (detections); NAN when
  // the annotation gives none.
  float head_x = NAN;
  float head_y = NAN;
};

// Offsets of matched detections from their annotations, in stream pixels
// (found minus annotated; y grows downward).
struct Offsets {
  std::vector<float> foot_dy;
  std::vector<float> foot_distance;
  std::vector<float> head_dy;
  std::vector<std::pair<Foot, Foot>> pairs;  // (annotated, found) of one frame

  void add(const Offsets& other) {
    foot_dy.insert(foot_dy.end(), other.foot_dy.begin(), other.foot_dy.end());
    foot_distance.insert(foot_distance.end(), other.foot_distance.begin(),
                         other.foot_distance.end());
    head_dy.insert(head_dy.end(), other.head_dy.begin(), other.head_dy.end());
  }
};

float mean(const std::vector<float>& v) {
  if (v.empty()) return NAN;
  double sum = 0;
  for (float x : v) sum += x;
  return static_cast<float>(sum / v.size());
}

float median(std::vector<float> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "foot: mean dy, median distance; head: mean dy, median dy (n)".
std::string describe(const Offsets& o) {
  char text[160];
  std::snprintf(text, sizeof text, "%+6.1f %6.1f %6.1f   %+6.1f %+6.1f %3zu", mean(o.foot_dy),
                median(o.foot_dy), median(o.foot_distance), mean(o.head_dy), median(o.head_dy),
                o.head_dy.size());
  return text;
}

struct Counts {
  int annotated = 0;
  int found = 0;
  int matched = 0;
};

// Frame index -> annotated feet, in the stream geometry `geometry` (the
// file's own when empty).
std::map<int, std::vector<Foot>> read_annotations(const std::string& path,
                                                  const std::string& geometry,
                                                  vtest::Annotations* file) {
  vtest::Annotations a;
  if (!vtest::read_annotations(path, &a)) std::exit(1);
  vtest::Geometry to = a.geometry;
  if (!geometry.empty() && !vtest::parse_geometry(geometry, a.geometry, &to)) {
    std::fprintf(stderr, "ssd_recall: bad geometry %s\n", geometry.c_str());
    std::exit(2);
  }
  std::map<int, std::vector<Foot>> frames;
  for (const auto& entry : a.frames) {
    std::vector<Foot>& feet = frames[entry.first];
    for (const vtest::Person& p : entry.second) {
      Foot f{0, 0, 0.0f, 0.0f};
      vtest::convert_point(a.geometry, to, p.x, p.y, &f.x, &f.y);
      if (p.has_head()) vtest::convert_point(a.geometry, to, p.hx, p.hy, &f.head_x, &f.head_y);
      // A foot outside this picture is not visible in it.
      if (f.x < 0 || f.y < 0 || f.x >= to.width || f.y >= to.height) continue;
      feet.push_back(f);
    }
  }
  a.geometry = to;
  *file = a;
  return frames;
}

Way parse_way(const std::string& name) {
  if (name == "crop") return {name, 300, 300, "native"};
  if (name == "squeeze") return {name, g_stream_width, g_stream_height, "squeeze"};
  if (name == "tiles") return {name, g_stream_width, g_stream_height, "tiles"};
  int w = 0, h = 0;
  if (std::sscanf(name.c_str(), "native-%dx%d", &w, &h) == 2 && w > 0 && h > 0)
    return {name, w, h, "native"};
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".model") == 0) {
    const std::string path = hostcam::package_dir("torvel_social_distance") + "/" + name;
    GKeyFile* model = g_key_file_new();
    const bool loaded = g_key_file_load_from_file(model, path.c_str(), G_KEY_FILE_NONE, nullptr);
    w = g_key_file_get_integer(model, "model", "input-width", nullptr);
    h = g_key_file_get_integer(model, "model", "input-height", nullptr);
    g_autofree gchar* fit = g_key_file_get_string(model, "model", "fit", nullptr);
    g_key_file_free(model);
    if (loaded && w > 0 && h > 0) return {name, w, h, fit ? fit : "native", path};
  }
  std::fprintf(stderr, "ssd_recall: unknown way %s\n", name.c_str());
  std::exit(2);
}

// The application's crop window of the stream for a model of w x h.
cv::Rect crop_window(int w, int h) {
  float ratio = static_cast<float>(w) / static_cast<float>(h);
  float cw = g_stream_width, ch = cw / ratio;
  if (ch > g_stream_height) {
    ch = g_stream_height;
    cw = ch * ratio;
  }
  int iw = static_cast<int>(cw), ih = static_cast<int>(ch);
  return cv::Rect((g_stream_width - iw) / 2, (g_stream_height - ih) / 2, iw, ih);
}

// Matches found feet (best first) to the nearest free annotated foot within
// kMatchDistance; `matched_found[i]` says whether found foot i was matched.
int match(const std::vector<Foot>& truth, const std::vector<Foot>& found,
          std::vector<bool>* matched_found, Offsets* offsets = nullptr) {
  std::vector<bool> taken(truth.size(), false);
  matched_found->assign(found.size(), false);
  int matched = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    int best = -1;
    float best_distance = kMatchDistance;
    for (size_t t = 0; t < truth.size(); ++t) {
      if (taken[t]) continue;
      float d = std::hypot(found[i].x - truth[t].x, found[i].y - truth[t].y);
      if (d <= best_distance) {
        best_distance = d;
        best = static_cast<int>(t);
      }
    }
    if (best >= 0) {
      taken[best] = true;
      (*matched_found)[i] = true;
      ++matched;
      if (offsets != nullptr) {
        const Foot& t = truth[best];
        offsets->foot_dy.push_back(found[i].y - t.y);
        offsets->foot_distance.push_back(best_distance);
        offsets->pairs.emplace_back(t, found[i]);
        if (!std::isnan(t.head_y) && !std::isnan(found[i].head_y))
          offsets->head_dy.push_back(found[i].head_y - t.head_y);
      }
    }
  }
  return matched;
}

// The detector's people above `sensitivity` among the examined detections.
std::vector<Foot> detector_feet(const std::vector<larod_host::Detection>& found,
                                const cv::Rect& window, float sensitivity) {
  std::vector<Foot> feet;
  for (size_t i = 0; i < found.size() && i < kExamined; ++i) {
    const auto& d = found[i];
    if (d.class_index != 0.0f || !(d.score > sensitivity)) continue;
    const float x = window.x + (d.left + d.right) / 2 * window.width;
    feet.push_back({x, window.y + d.bottom * window.height, d.score,
                    (d.right - d.left) * (d.bottom - d.top) * window.area() /
                        (static_cast<float>(g_stream_width) * g_stream_height),
                    x, window.y + d.top * window.height});
  }
  return feet;
}

// The foot points the application keeps after its filters, at `sensitivity`.
std::vector<Foot> application_feet(location_controller_larod* detector,
                                   const std::vector<larod_host::Detection>& found,
                                   const cv::Rect& window, float sensitivity) {
  for (size_t i = 0; i < 25; ++i) {
    larod_host::Detection d = i < found.size() ? found[i] : larod_host::Detection{0, 0, 0, 0, 1, 0};
    const float box[4] = {d.top, d.left, d.bottom, d.right};
    for (int k = 0; k < 4; ++k) detector->m_OutputLocations[4 * i + k] = box[k];
    detector->m_OutputClasses[i] = d.class_index;
    detector->m_OutputScores[i] = d.score;
  }
  detector->set_sensitivity(sensitivity);
  detector->remove_anomalies();
  detector->apply_non_maximum_suppression();
  // The top of each kept foot's box: that of the detection whose foot it is.
  const std::vector<Foot> boxes = detector_feet(found, window, sensitivity);
  std::vector<Foot> feet;
  for (const auto& p : detector->get_locations()) {
    Foot f{static_cast<float>(p.x), static_cast<float>(p.y), 1.0f, 0.0f};
    float nearest = 2.0f;
    for (const Foot& b : boxes) {
      const float d = std::hypot(b.x - f.x, b.y - f.y);
      if (d < nearest) {
        nearest = d;
        f.head_x = b.head_x;
        f.head_y = b.head_y;
      }
    }
    feet.push_back(f);
  }
  return feet;
}

std::string write_model(const std::string& dir, const Way& way, const std::string& network,
                        const std::string& keys) {
  const std::string path = dir + "/" + way.name + ".model";
  std::string text = "[model]\nbackend=ssd\nnetwork=" + network +
                     "\ninput-width=" + std::to_string(way.width) +
                     "\ninput-height=" + std::to_string(way.height) + "\nfit=" + way.fit + "\n";
  for (const char c : keys) text += c == ';' ? '\n' : c;
  text += "\n";
  g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
  return path;
}

// Floor distances between the people of one frame, from their foot points
// alone through `floor`: for every two matched people whose annotated feet
// lie at most `max_m` apart, the error of the distance between the found
// feet, in metres (`absolute`) and relative to the annotated distance.
void distance_errors(const floor_homography& floor, const Offsets& frame, double max_m,
                     std::vector<float>* absolute, std::vector<float>* relative) {
  const auto& p = frame.pairs;
  for (size_t i = 0; i < p.size(); ++i) {
    for (size_t j = i + 1; j < p.size(); ++j) {
      double ax, ay, bx, by, fx, fy, gx, gy;
      if (!floor.map(p[i].first.x, p[i].first.y, &ax, &ay) ||
          !floor.map(p[j].first.x, p[j].first.y, &bx, &by) ||
          !floor.map(p[i].second.x, p[i].second.y, &fx, &fy) ||
          !floor.map(p[j].second.x, p[j].second.y, &gx, &gy))
        continue;
      const double truth = std::hypot(ax - bx, ay - by);
      if (!(truth <= max_m) || truth <= 0) continue;
      const double error = std::fabs(std::hypot(fx - gx, fy - gy) - truth);
      absolute->push_back(static_cast<float>(error));
      relative->push_back(static_cast<float>(error / truth));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string ways_arg = "crop,squeeze,tiles,native-512x288,native-533x300,native-640x360";
  std::string annotations = std::string(SDM_SOURCE_DIR) + "/tests/data/vtest_feet.txt";
  std::string draw_dir, frames_dir, geometry, model_keys, calibration;
  float chosen = 0.4f;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--ways") {
      ways_arg = argv[i + 1];
    } else if (key == "--sensitivity") {
      chosen = std::strtof(argv[i + 1], nullptr);
    } else if (key == "--draw") {
      draw_dir = argv[i + 1];
    } else if (key == "--annotations") {
      annotations = argv[i + 1];
    } else if (key == "--frames") {
      frames_dir = argv[i + 1];
    } else if (key == "--geometry") {
      geometry = argv[i + 1];
    } else if (key == "--calibration") {
      calibration = argv[i + 1];
    } else if (key == "--model-keys") {
      model_keys = argv[i + 1];
    } else {
      std::fprintf(stderr, "ssd_recall: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  vtest::Annotations file;
  const auto truth = read_annotations(annotations, geometry, &file);
  g_stream_width = file.geometry.width;
  g_stream_height = file.geometry.height;
  // The floor calibration: four markers in percent of the picture, then the
  // rectangle's width and height in metres.
  floor_homography floor;
  bool have_floor = false;
  if (!calibration.empty()) {
    double v[10];
    char rest;
    if (std::sscanf(calibration.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf%c", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &rest) != 10) {
      std::fprintf(stderr, "ssd_recall: --calibration needs x0,y0,...,x3,y3,W,H\n");
      return 2;
    }
    double points[8];
    for (int k = 0; k < 8; ++k)
      points[k] = v[k] / 100.0 * (k % 2 ? g_stream_height : g_stream_width);
    have_floor = floor.from_calibration(points, v[8], v[9]);
    if (!have_floor) {
      std::fprintf(stderr, "ssd_recall: the calibration gives no floor\n");
      return 2;
    }
  }
  std::vector<Way> ways;
  std::stringstream list(ways_arg);
  for (std::string name; std::getline(list, name, ',');) ways.push_back(parse_way(name));

  // The annotated frames as RGB stream pictures.
  std::map<int, cv::Mat> pictures;
  if (!vtest::read_frames(file, &pictures)) return 1;
  for (auto& entry : pictures) {
    if (!frames_dir.empty())
      cv::imwrite(frames_dir + "/vtest-" + std::to_string(entry.first) + ".png", entry.second);
    cv::cvtColor(entry.second, entry.second, cv::COLOR_BGR2RGB);
  }
  int people = 0;
  for (const auto& t : truth) people += static_cast<int>(t.second.size());
  std::printf("%zu frames of %s at %dx%d, %d annotated feet, match within %.0f px\n", truth.size(),
              kVideo, g_stream_width, g_stream_height, people, kMatchDistance);

  const scene_camera camera("ssd-recall");
  const std::string& scratch = camera.dir();
  const std::string network =
      hostcam::package_dir("torvel_social_distance") + "/ssd_mobilenetv2_oidv4.weights";

  std::vector<float> sweep;
  for (int s = 20; s <= 60; s += 5) sweep.push_back(s / 100.0f);

  for (size_t w = 0; w < ways.size(); ++w) {
    const Way& way = ways[w];
    const std::string model_path = way.package_model.empty()
                                       ? write_model(scratch, way, network, model_keys)
                                       : way.package_model;
    GKeyFile* model = g_key_file_new();
    g_key_file_load_from_file(model, model_path.c_str(), G_KEY_FILE_NONE, nullptr);
    std::string error;
    auto backend = larod_host::create_ssd_backend(model, model_path, &error);
    g_key_file_free(model);
    if (!backend) {
      std::fprintf(stderr, "ssd_recall: %s: %s\n", way.name.c_str(), error.c_str());
      return 1;
    }
    // The application's detector on a 640 x 360 stream for this model size:
    // only its filters and foot points are used.
    location_controller_larod detector;
    if (!detector.init_larod("torvel_social_distance", "blob.model", "labels.txt", way.width,
                             way.height, LAROD_CHIP_CPU, 500, false)) {
      std::fprintf(stderr, "ssd_recall: the application's detector cannot be set up\n");
      return 1;
    }
    const cv::Rect window = crop_window(way.width, way.height);
    std::vector<Counts> det(sweep.size()), app(sweep.size());
    double total_ms = 0;
    std::vector<float> areas;  // of the matched people's boxes at the chosen sensitivity
    std::printf("\n== %s: model %dx%d, fit=%s, the model sees stream x %d-%d, y %d-%d\n",
                way.name.c_str(), way.width, way.height, way.fit.c_str(), window.x,
                window.x + window.width, window.y, window.y + window.height);
    Offsets det_offsets, app_offsets;  // at the chosen sensitivity
    std::vector<float> distance_m, distance_rel;
    std::printf(
        "  frame  annotated  found(%.2f)  matched  app-found  app-matched   application's offsets "
        "(px, found - annotated):\n"
        "                                                                  foot dy mean median "
        "distance median   head dy mean median n\n",
        chosen);
    for (const auto& entry : pictures) {
      const std::vector<Foot>& feet = truth.at(entry.first);
      cv::Mat input;
      cv::resize(entry.second(window), input, cv::Size(way.width, way.height), 0, 0,
                 cv::INTER_LINEAR);
      std::vector<larod_host::Detection> found;
      // One run first so that the timed one finds the network's buffers ready.
      backend->detect(input.data, way.width, way.height, &found, &error);
      auto start = std::chrono::steady_clock::now();
      if (!backend->detect(input.data, way.width, way.height, &found, &error)) {
        std::fprintf(stderr, "ssd_recall: %s\n", error.c_str());
        return 1;
      }
      total_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      for (size_t s = 0; s < sweep.size(); ++s) {
        std::vector<bool> ok;
        auto d = detector_feet(found, window, sweep[s]);
        det[s].annotated += static_cast<int>(feet.size());
        det[s].found += static_cast<int>(d.size());
        det[s].matched += match(feet, d, &ok);
        auto a = application_feet(&detector, found, window, sweep[s]);
        app[s].annotated += static_cast<int>(feet.size());
        app[s].found += static_cast<int>(a.size());
        app[s].matched += match(feet, a, &ok);
      }
      std::vector<bool> ok, app_ok;
      auto d = detector_feet(found, window, chosen);
      auto a = application_feet(&detector, found, window, chosen);
      Offsets det_frame, app_frame;
      int m = match(feet, d, &ok, &det_frame);
      for (size_t k = 0; k < d.size(); ++k)
        if (ok[k]) areas.push_back(d[k].area);
      int am = match(feet, a, &app_ok, &app_frame);
      det_offsets.add(det_frame);
      app_offsets.add(app_frame);
      if (have_floor) distance_errors(floor, app_frame, 4.0, &distance_m, &distance_rel);
      std::printf("  %5d  %9zu  %11zu  %7d  %9zu  %11d   %s\n", entry.first, feet.size(), d.size(),
                  m, a.size(), am, describe(app_frame).c_str());
      if (!draw_dir.empty() && w == 0) {
        cv::Mat bgr;
        cv::cvtColor(entry.second, bgr, cv::COLOR_RGB2BGR);
        cv::rectangle(bgr, window, cv::Scalar(255, 255, 0), 1);
        for (const auto& f : feet)
          cv::circle(bgr, cv::Point(cvRound(f.x), cvRound(f.y)), 4, cv::Scalar(255, 0, 0), 2);
        for (size_t i = 0; i < found.size() && i < kExamined; ++i) {
          const auto& b = found[i];
          if (b.class_index != 0.0f || !(b.score > chosen - 0.1f)) continue;
          cv::Point tl(cvRound(window.x + b.left * window.width),
                       cvRound(window.y + b.top * window.height));
          cv::Point br(cvRound(window.x + b.right * window.width),
                       cvRound(window.y + b.bottom * window.height));
          bool is_matched = false;
          for (size_t k = 0; k < d.size(); ++k)
            if (ok[k] && std::fabs(d[k].x - (tl.x + br.x) / 2.0f) < 1.5f &&
                std::fabs(d[k].y - br.y) < 1.5f)
              is_matched = true;
          cv::Scalar colour = b.score <= chosen ? cv::Scalar(0, 200, 255)
                              : is_matched      ? cv::Scalar(0, 220, 0)
                                                : cv::Scalar(0, 0, 255);
          cv::rectangle(bgr, tl, br, colour, 1);
          char text[16];
          std::snprintf(text, sizeof text, "%.2f", b.score);
          cv::putText(bgr, text, tl + cv::Point(0, -2), cv::FONT_HERSHEY_SIMPLEX, 0.35, colour, 1);
        }
        cv::imwrite(draw_dir + "/" + way.name + "-" + std::to_string(entry.first) + ".png", bgr);
      }
    }
    std::printf("  mean detection (back-end: conversion, forward, decoding): %.1f ms\n",
                total_ms / pictures.size());
    std::printf(
        "  offsets at %.2f (px, found - annotated): foot dy mean, median; foot distance median; "
        "head dy mean, median, count\n"
        "    detector     %s\n    application  %s\n",
        chosen, describe(det_offsets).c_str(), describe(app_offsets).c_str());
    if (have_floor && !distance_m.empty()) {
      std::printf(
          "  floor distances from the application's foot points alone (%zu pairs up to 4 m "
          "apart): error median %.0f cm (%.1f %%), max %.0f cm (%.0f %%)\n",
          distance_m.size(), median(distance_m) * 100, median(distance_rel) * 100,
          *std::max_element(distance_m.begin(), distance_m.end()) * 100,
          *std::max_element(distance_rel.begin(), distance_rel.end()) * 100);
    }
    std::sort(areas.begin(), areas.end());
    if (!areas.empty()) {
      size_t small = 0;
      for (float a : areas) small += a < 0.005f;
      std::printf("  matched boxes' share of the picture: median %.4f, %zu of %zu under 0.005\n",
                  areas[areas.size() / 2], small, areas.size());
    }
    std::printf(
        "  sensitivity  recall  precision  (detector)   recall  precision  (application)\n");
    for (size_t s = 0; s < sweep.size(); ++s) {
      auto ratio = [](int a, int b) { return b ? static_cast<double>(a) / b : 1.0; };
      std::printf("  %.2f         %.3f   %.3f                   %.3f   %.3f\n", sweep[s],
                  ratio(det[s].matched, det[s].annotated), ratio(det[s].matched, det[s].found),
                  ratio(app[s].matched, app[s].annotated), ratio(app[s].matched, app[s].found));
    }
  }
  return camera.remove() ? 0 : 1;
}
