// Evaluation of the ssd detector on the first 200 frames of vtest.avi, as
// the application sees them: each frame scaled to a 640 x 360 stream, its
// centred 360 x 360 square scaled to the 300 x 300 model input. Prints the
// number of people per frame at several sensitivities and the score spread,
// and writes a few annotated frames (PNG) for judging the boxes by eye.
//
// The square model (ssd_square.model), as the package shipped it first.
//
// Usage: ssd_eval [OUT_DIR] (default: the source tree's docs/ssd)
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "hostcam/hostcam.h"
#include "larod-host/backend.h"
#include "location_controller_larod.h"
#include "scene_camera.h"

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const int kFrames = 200;
const int kAnnotated[] = {0, 50, 100, 150, 199};
const float kSensitivities[] = {0.3f, 0.35f, 0.4f, 0.45f, 0.5f};
const size_t kExamined = 12;  // the application looks at the 12 best detections

// Runs the application's own filters (size anomalies, overlaps) and decoding
// on the detections, through the detector's output buffers, at `sensitivity`.
// `kept[i]` says whether detection i is still a person afterwards.
t_Polygon application_feet(location_controller_larod* detector,
                           const std::vector<larod_host::Detection>& found, float sensitivity,
                           std::vector<bool>* kept) {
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
  kept->assign(found.size(), false);
  for (size_t i = 0; i < found.size() && i < kExamined; ++i)
    (*kept)[i] = detector->m_OutputClasses[i] == 0.0f && detector->m_OutputScores[i] > sensitivity;
  return detector->get_locations();
}

// Draws the person boxes of at least 0.3 over the model input (scaled 2x):
// green when the application reports the person at `sensitivity`, orange when
// the score is above it but the application's filters drop the box, red for
// scores from 0.3 up to it; the score is written at each box.
cv::Mat annotate(const cv::Mat& rgb, const std::vector<larod_host::Detection>& found,
                 const std::vector<bool>& kept, float sensitivity) {
  cv::Mat bgr, big;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  cv::resize(bgr, big, cv::Size(600, 600), 0, 0, cv::INTER_LINEAR);
  for (size_t i = 0; i < found.size() && i < kExamined; ++i) {
    const auto& d = found[i];
    if (d.class_index != 0.0f || d.score < 0.3f) continue;
    cv::Scalar colour = kept[i]                 ? cv::Scalar(0, 220, 0)
                        : d.score > sensitivity ? cv::Scalar(0, 160, 255)
                                                : cv::Scalar(0, 0, 255);
    cv::Point tl(static_cast<int>(d.left * 600), static_cast<int>(d.top * 600));
    cv::Point br(static_cast<int>(d.right * 600), static_cast<int>(d.bottom * 600));
    cv::rectangle(big, tl, br, colour, 2);
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", d.score);
    // Labels of weak boxes go below the box so that they do not cover the others'.
    cv::Point at = d.score > sensitivity ? tl + cv::Point(0, -4) : cv::Point(tl.x, br.y + 14);
    cv::putText(big, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, colour, 1);
  }
  return big;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out_dir = argc > 1 ? argv[1] : std::string(SDM_SOURCE_DIR) + "/docs/ssd";
  const std::string model_dir = hostcam::package_dir("torvel_social_distance");
  GKeyFile* model = g_key_file_new();
  const std::string model_path = model_dir + "/ssd_square.model";
  GError* gerror = nullptr;
  if (!g_key_file_load_from_file(model, model_path.c_str(), G_KEY_FILE_NONE, &gerror)) {
    std::fprintf(stderr, "ssd_eval: %s: %s\n", model_path.c_str(), gerror->message);
    return 1;
  }
  std::string error;
  auto backend = larod_host::create_ssd_backend(model, model_path, &error);
  g_key_file_free(model);
  if (!backend) {
    std::fprintf(stderr, "ssd_eval: %s\n", error.c_str());
    return 1;
  }
  const size_t nsens = sizeof kSensitivities / sizeof kSensitivities[0];
  // The application's detector, set up on a 640 x 360 stream of a synthetic
  // scene: only its filters and decoding are used, on the detections below.
  const scene_camera camera("ssd-eval");
  location_controller_larod detector;
  if (!detector.init_larod("torvel_social_distance", "ssd_square.model", "labels.txt", 300, 300,
                           LAROD_CHIP_CPU, 500, false)) {
    std::fprintf(stderr, "ssd_eval: the application's detector cannot be set up\n");
    return 1;
  }
  std::vector<int> app_total(nsens, 0), app_min(nsens, 1 << 30), app_max(nsens, 0);

  cv::VideoCapture video(kVideo);
  if (!video.isOpened()) {
    std::fprintf(stderr, "ssd_eval: cannot open %s\n", kVideo);
    return 1;
  }

  std::vector<int> total(nsens, 0), min_count(nsens, 1 << 30), max_count(nsens, 0);
  std::vector<int> histogram(11, 0);  // person scores by tenths
  int frames = 0;
  std::vector<std::string> written;
  for (int index = 0; index < kFrames; ++index) {
    cv::Mat frame, stream, input, rgb;
    video >> frame;
    if (frame.empty()) break;
    cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    cv::resize(stream(cv::Rect(140, 0, 360, 360)), input, cv::Size(300, 300), 0, 0,
               cv::INTER_LINEAR);
    cv::cvtColor(input, rgb, cv::COLOR_BGR2RGB);
    std::vector<larod_host::Detection> found;
    if (!backend->detect(rgb.data, 300, 300, &found, &error)) {
      std::fprintf(stderr, "ssd_eval: frame %d: %s\n", index, error.c_str());
      return 1;
    }
    ++frames;
    for (size_t s = 0; s < nsens; ++s) {
      int people = 0;
      for (size_t i = 0; i < found.size() && i < kExamined; ++i)
        if (found[i].class_index == 0.0f && found[i].score > kSensitivities[s]) ++people;
      total[s] += people;
      min_count[s] = std::min(min_count[s], people);
      max_count[s] = std::max(max_count[s], people);
      std::vector<bool> kept;
      int feet =
          static_cast<int>(application_feet(&detector, found, kSensitivities[s], &kept).size());
      app_total[s] += feet;
      app_min[s] = std::min(app_min[s], feet);
      app_max[s] = std::max(app_max[s], feet);
    }
    for (const auto& d : found)
      if (d.class_index == 0.0f) ++histogram[std::min(10, static_cast<int>(d.score * 10))];
    for (int a : kAnnotated) {
      if (a != index) continue;
      std::string path = out_dir + "/vtest-frame-" + std::to_string(index) + ".png";
      std::vector<bool> kept;
      application_feet(&detector, found, 0.4f, &kept);
      if (!cv::imwrite(path, annotate(rgb, found, kept, 0.4f))) {
        std::fprintf(stderr, "ssd_eval: cannot write %s\n", path.c_str());
        return 1;
      }
      written.push_back(path);
      std::printf("frame %d persons >= 0.3 (top,left,bottom,right; kept at 0.4):\n", index);
      for (size_t i = 0; i < found.size() && i < kExamined; ++i) {
        const auto& d = found[i];
        if (d.class_index == 0.0f && d.score >= 0.3f)
          std::printf("  %.2f  %.3f %.3f %.3f %.3f  %s\n", d.score, d.top, d.left, d.bottom,
                      d.right, kept[i] ? "kept" : "-");
      }
    }
  }

  std::printf("frames: %d of %s at 640x360, centre 360x360 into 300x300\n", frames, kVideo);
  std::printf("people per frame (12 best detections, score > sensitivity):\n");
  std::printf("  sensitivity  mean   min  max\n");
  for (size_t s = 0; s < nsens; ++s)
    std::printf("  %.2f         %.2f   %d    %d\n", kSensitivities[s],
                frames ? double(total[s]) / frames : 0.0, min_count[s], max_count[s]);
  std::printf("feet per frame after the application's size and overlap filters:\n");
  std::printf("  sensitivity  mean   min  max\n");
  for (size_t s = 0; s < nsens; ++s)
    std::printf("  %.2f         %.2f   %d    %d\n", kSensitivities[s],
                frames ? double(app_total[s]) / frames : 0.0, app_min[s], app_max[s]);
  std::printf("person detections by score (all 25 slots, >= 0.1):\n");
  for (int t = 1; t < 10; ++t)
    std::printf("  %.1f-%.1f  %d\n", t / 10.0, (t + 1) / 10.0,
                histogram[t] + (t == 9 ? histogram[10] : 0));
  for (const auto& p : written) std::printf("wrote %s\n", p.c_str());
  return camera.remove() ? 0 : 1;
}
