// Synthetic scenes: a ground plane seen by the camera and people walking on
// it, rendered as upright blocks of saturated colour (docs/scene-format.md).
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vdo_host {

struct Waypoint {
  double t;  // seconds
  double x;  // ground centimetres
  double y;
};

struct ScenePerson {
  std::string name;
  cv::Scalar bgr;
  double width_cm = 50;
  double height_cm = 170;
  std::vector<Waypoint> path;
  double period = 0;  // > 0: the path repeats with this period
  // In the scene from enter (inclusive) to leave (exclusive), seconds of
  // scene time; not drawn nor reported outside.
  double enter = -1e300;
  double leave = 1e300;
};

// A pinhole camera over the floor ([camera] group): people are then drawn with
// the height it would show. World metres: X to the right, Y away from the
// camera, Z up, the camera at (0, 0, height_m).
struct SceneCamera {
  double height_m = 0;
  double tilt_deg = 0;  // down from the horizontal
  double focal_px = 0;  // scene pixels
  double roll_deg = 0;
  double origin_x_m = 0;  // world position of the rectangle's corner 0
  double origin_y_m = 0;
};

struct Scene {
  int width = 1920;
  int height = 1080;
  double fps = 10;
  double points[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double rect_w_m = 0;
  double rect_h_m = 0;
  cv::Scalar background{90, 90, 90};
  cv::Mat background_image;  // empty: plain colour
  double grid_cm = 100;
  cv::Scalar grid_colour{150, 150, 150};
  std::vector<ScenePerson> people;
  cv::Matx33d ground_to_image;  // centimetres -> scene pixels
  bool has_camera = false;
  SceneCamera camera;
};

struct PlacedPerson {
  const ScenePerson* person;
  double ground_x, ground_y;  // centimetres
  double foot_x, foot_y;      // scene pixels
  double px_per_cm;           // scale of the ground at the foot
  double head_x, head_y;      // scene pixels: the top of the person, above the foot
  // With a camera: the corners of the upright rectangle the person is drawn
  // as (feet left, feet right, head right, head left), scene pixels.
  cv::Point2d outline[4];
};

bool load_scene(const std::string& path, Scene* scene, std::string* error);
// Every person's position at time t, in the scene's order (those in the
// scene at t).
std::vector<PlacedPerson> place_people(const Scene& scene, double t);
// The upright picture at time t, scaled to size (BGR, 8 bits).
void render_scene(const Scene& scene, double t, cv::Size size, cv::Mat* out);

}  // namespace vdo_host
