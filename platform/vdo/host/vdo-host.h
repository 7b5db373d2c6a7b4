// Host camera only (never included by the application): what the host's own
// services and tests need from the video service besides the client API.
//
// The host video clock: source time t (seconds) = [video] start-time (default
// 0) + [video] time-scale (default 1) * (seconds since the first use of the
// video service in this process). Frame n of a source of rate f shows the
// picture at t = n / f; streams and snapshots take the frame of the current
// clock, so they agree. With time-scale 0 the clock stands still and every
// get yields a new frame of the same picture at once.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vdo_host {

// The current picture of channel 1 as packed BGR, upright as a stream rotated
// for the camera's orientation shows it (in portrait: a portrait picture).
// width/height 0 gives the picture the newest started stream shows, at its
// size (the source's own size while no stream lives); otherwise the
// picture of width x height. False with *error set when the source cannot be
// read.
bool snapshot(int width, int height, cv::Mat* bgr, std::string* error);
// The same, as bytes (rows of 3 * width, no padding).
bool snapshot_bgr(int width, int height, std::vector<unsigned char>* bgr, int* out_width,
                  int* out_height, std::string* error);

// A video file's picture in a stream or snapshot of another aspect keeps its
// square pixels, as a camera crops its sensor: the stream shows the centred
// window of the source with the stream's aspect, scaled (INTER_AREA).
cv::Rect centred_window(cv::Size source, cv::Size picture);
void fit_picture(const cv::Mat& in, cv::Size size, cv::Mat* out);

// The host video clock (seconds of source time) and the rate of the
// configured source (frames per second).
double clock_seconds();
bool source_rate(double* fps, std::string* error);

// A synthetic scene file (docs/scene-format.md).
struct SceneInfo {
  int width = 0;  // picture size the points are given in
  int height = 0;
  double fps = 0;
  // The four image points x0, y0, ... x3, y3 of the ground rectangle's
  // corners (0,0), (W,0), (0,H), (W,H), the application's calibration order.
  double points[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double rect_width_m = 0;  // W and H of the ground rectangle, metres
  double rect_height_m = 0;
  // The [camera] group, when the scene has one (the points then come from it).
  bool has_camera = false;
  double camera_height_m = 0;
  double camera_tilt_deg = 0;
  double camera_focal_px = 0;  // in pixels of the scene's size
  double camera_roll_deg = 0;
};
bool scene_info(const std::string& scene_path, SceneInfo* info, std::string* error);

// Where the scene puts each person at source time t: ground position in
// centimetres and foot point in pixels of the upright picture scaled to
// width x height (0 x 0: the scene's size).
struct SceneFoot {
  std::string name;
  double ground_x_cm;
  double ground_y_cm;
  double x;
  double y;
  double head_x = 0;  // the top of the person, same pixels
  double head_y = 0;
};
bool scene_feet(const std::string& scene_path, double t, int width, int height,
                std::vector<SceneFoot>* feet, std::string* error);

// Renders a scene file at source time t as an upright BGR picture.
bool scene_render(const std::string& scene_path, double t, int width, int height, cv::Mat* bgr,
                  std::string* error);

}  // namespace vdo_host
