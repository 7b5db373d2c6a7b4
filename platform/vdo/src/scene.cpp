// Synthetic scene files: parsing, placing people along their timed paths and
// drawing the picture.
#include "scene.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vdo_host {
namespace {

// A missing group or key gives the fallback, but a key that is present with no value gives an
// empty string, which the callers' parsers then judge. The text is trimmed in place before it is
// copied out.
std::string get_string(GKeyFile* kf, const char* group, const char* key, const char* fallback) {
  g_autofree gchar* v = g_key_file_get_string(kf, group, key, nullptr);
  return v != nullptr ? std::string(g_strstrip(v)) : std::string(fallback);
}

bool parse_size(const std::string& text, int* w, int* h) {
  char extra;
  // The extra %c catches trailing characters: "1920x1080p" converts three items instead of two and
  // is refused.
  return std::sscanf(text.c_str(), "%dx%d%c", w, h, &extra) == 2 && *w > 0 && *h > 0 &&
         *w <= 8192 && *h <= 8192;
}

// Accepts the text only if the number uses it up completely, and leaves *out untouched on failure.
// g_ascii_strtod reads '.' as the decimal point whatever the locale, and the isfinite test keeps
// "inf" and "nan" out of the geometry.
bool parse_double(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = g_ascii_strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "#rrggbb" -> BGR.
bool parse_colour(const std::string& text, cv::Scalar* bgr) {
  if (text.size() != 7 || text[0] != '#') return false;
  unsigned v = 0;
  for (size_t i = 1; i < 7; ++i) {
    int d = g_ascii_xdigit_value(text[i]);
    if (d < 0) return false;
    // Six digits build 0xRRGGBB, so blue ends up in the low byte: "#e02020" becomes the scalar
    // (32, 32, 224).
    v = v * 16 + static_cast<unsigned>(d);
  }
  *bgr = cv::Scalar(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff);
  return true;
}

// Items separated by blanks or ';'.
std::vector<std::string> split_items(const std::string& text) {
  std::vector<std::string> items;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ';') {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

bool parse_pair(const std::string& text, double* a, double* b) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  // A second comma stays in the second part and makes it fail. *a may already be written when b
  // fails, so callers must drop both on false.
  return parse_double(text.substr(0, comma), a) && parse_double(text.substr(comma + 1), b);
}

// Maps a plane point through the homography; dividing by the third component brings the
// perspective in.
cv::Point2d apply(const cv::Matx33d& h, double x, double y) {
  cv::Vec3d p = h * cv::Vec3d(x, y, 1.0);
  return {p[0] / p[2], p[1] / p[2]};
}

// The picture position of the world point (x, y, z) metres; false behind the
// camera.
bool camera_project(const Scene& scene, double x, double y, double z, cv::Point2d* out) {
  const SceneCamera& c = scene.camera;
  const double t = c.tilt_deg * CV_PI / 180, r = c.roll_deg * CV_PI / 180;
  const cv::Vec3d fwd(0, std::cos(t), -std::sin(t)), right0(1, 0, 0),
      down0(0, -std::sin(t), -std::cos(t));
  // Roll turns the right and down axes about the viewing direction; a positive roll tips the
  // camera's right side down.
  const cv::Vec3d right = std::cos(r) * right0 + std::sin(r) * down0;
  const cv::Vec3d down = -std::sin(r) * right0 + std::cos(r) * down0;
  const cv::Vec3d d(x, y, z - c.height_m);
  double zc = d.dot(fwd);
  // Depth along the viewing direction must be clearly positive before it is divided by. Written as
  // a negation, the test refuses NaN too. *out keeps its old value on false, which place_people
  // relies on for the head point.
  if (!(zc > 1e-6)) return false;
  *out = {scene.width / 2.0 + c.focal_px * d.dot(right) / zc,
          scene.height / 2.0 + c.focal_px * d.dot(down) / zc};
  return true;
}

// Rectangle centimetres to world metres.
cv::Point2d world_of(const Scene& scene, double gx, double gy) {
  return {scene.camera.origin_x_m + gx / 100.0, scene.camera.origin_y_m + gy / 100.0};
}

}  // namespace

// Fills *scene from defaults in dependency order: the picture size and the rectangle must be known
// before the corner points can be projected, and the points before the homography is solved. On
// false the scene may be partly filled and must not be used.
bool load_scene(const std::string& path, Scene* scene, std::string* error) {
  *scene = Scene();
  g_autoptr(GKeyFile) kf = g_key_file_new();
  g_autoptr(GError) gerror = nullptr;
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &gerror)) {
    *error = "cannot read scene " + path + ": " + gerror->message;
    return false;
  }
  // Returns false so that each check can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    *error = "scene " + path + ": " + why;
    return false;
  };
  if (!g_key_file_has_group(kf, "scene")) return fail("no [scene] group");
  std::string text = get_string(kf, "scene", "size", "1920x1080");
  if (!parse_size(text, &scene->width, &scene->height)) return fail("bad size " + text);
  text = get_string(kf, "scene", "fps", "10");
  if (!parse_double(text, &scene->fps) || scene->fps <= 0 || scene->fps > 240) {
    return fail("bad fps " + text);
  }
  scene->has_camera = g_key_file_has_group(kf, "camera");
  if (scene->has_camera) {
    SceneCamera& c = scene->camera;
    // An empty fallback makes a key required, because parse_double refuses empty text; roll alone
    // may be left out. The tilt limits keep the line of sight pointing down at the floor, so the
    // tangent used below is neither zero nor unbounded.
    const struct {
      const char* key;
      double* value;
      const char* fallback;
      double lo, hi;
    } keys[] = {{"height", &c.height_m, "", 0.5, 100},
                {"tilt", &c.tilt_deg, "", 1, 89},
                {"focal", &c.focal_px, "", 10, 100000},
                {"roll", &c.roll_deg, "0", -45, 45}};
    for (const auto& k : keys) {
      text = get_string(kf, "camera", k.key, k.fallback);
      if (!parse_double(text, k.value) || *k.value < k.lo || *k.value > k.hi) {
        return fail(std::string("[camera] ") + k.key + " needs a number from " +
                    std::to_string(int(k.lo)) + " to " + std::to_string(int(k.hi)));
      }
    }
    // With a camera the points are computed further down and would overwrite any given here, so a
    // scene that has both is refused.
    if (g_key_file_has_key(kf, "scene", "points", nullptr)) {
      return fail("points come from the [camera] group; leave them out");
    }
  } else {
    std::vector<std::string> pts = split_items(get_string(kf, "scene", "points", ""));
    if (pts.size() != 4) return fail("points needs four image points x,y");
    for (int i = 0; i < 4; ++i) {
      if (!parse_pair(pts[static_cast<size_t>(i)], &scene->points[2 * i],
                      &scene->points[2 * i + 1])) {
        return fail("bad point " + pts[static_cast<size_t>(i)]);
      }
    }
  }
  // Without a camera the fallback has no 'x' and fails the next check, which makes the rectangle
  // required there.
  text = get_string(kf, "scene", "rectangle", scene->has_camera ? "4x4" : "");
  size_t x = text.find('x');
  if (x == std::string::npos || !parse_double(text.substr(0, x), &scene->rect_w_m) ||
      !parse_double(text.substr(x + 1), &scene->rect_h_m) || scene->rect_w_m <= 0 ||
      scene->rect_h_m <= 0) {
    return fail("rectangle needs <width>x<height> in metres");
  }
  text = get_string(kf, "scene", "background", "#5a5a5a");
  if (!text.empty() && text[0] == '#') {
    if (!parse_colour(text, &scene->background)) return fail("bad background " + text);
  } else {
    // A relative image name is resolved against the scene file's directory, not the working
    // directory.
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    g_autofree gchar* file = g_path_is_absolute(text.c_str())
                                 ? g_strdup(text.c_str())
                                 : g_build_filename(dir, text.c_str(), nullptr);
    scene->background_image = cv::imread(file, cv::IMREAD_COLOR);
    if (scene->background_image.empty()) {
      return fail(std::string("cannot read background image ") + file);
    }
  }
  text = get_string(kf, "scene", "grid", "100");
  // Zero is allowed and turns the grid off in render_scene.
  if (!parse_double(text, &scene->grid_cm) || scene->grid_cm < 0) return fail("bad grid " + text);
  text = get_string(kf, "scene", "grid-colour", "#969696");
  if (!parse_colour(text, &scene->grid_colour)) return fail("bad grid-colour " + text);

  const double wcm = scene->rect_w_m * 100.0, hcm = scene->rect_h_m * 100.0;
  if (scene->has_camera) {
    // The rectangle lies centred on the floor point seen at the picture's
    // centre: corner 0 near left, 1 near right, 2 far left, 3 far right.
    SceneCamera& c = scene->camera;
    c.origin_x_m = -scene->rect_w_m / 2;
    // height / tan(tilt) is the floor distance at which the central line of sight lands. With
    // height 3, tilt 45 and a 4x4 rectangle that is 3 m, so corner 0 lies at x = -2, y = 1.
    c.origin_y_m = c.height_m / std::tan(c.tilt_deg * CV_PI / 180) - scene->rect_h_m / 2;
    const double gx[4] = {0, wcm, 0, wcm}, gy[4] = {0, 0, hcm, hcm};
    for (int i = 0; i < 4; ++i) {
      cv::Point2d w = world_of(*scene, gx[i], gy[i]), p;
      if (!camera_project(*scene, w.x, w.y, 0, &p)) {
        return fail("the rectangle is not in front of the camera");
      }
      scene->points[2 * i] = p.x;
      scene->points[2 * i + 1] = p.y;
    }
  }
  // This corner order must match the order of scene->points, since the transform pairs the two
  // arrays by index.
  cv::Point2f ground[4] = {{0, 0}, {float(wcm), 0}, {0, float(hcm)}, {float(wcm), float(hcm)}};
  cv::Point2f image[4];
  for (int i = 0; i < 4; ++i) {
    image[i] = cv::Point2f(float(scene->points[2 * i]), float(scene->points[2 * i + 1]));
  }
  cv::Mat h = cv::getPerspectiveTransform(ground, image);
  // A determinant near zero means the map flattens the plane to a line or a point, so ground
  // positions could not be told apart in the picture.
  if (h.empty() || !std::isfinite(cv::determinant(h)) || std::fabs(cv::determinant(h)) < 1e-12) {
    return fail("the four points do not describe a ground plane");
  }
  // Takes rectangle centimetres to pixels of the scene's own size; scaling to an output size is
  // left to render_scene.
  scene->ground_to_image = cv::Matx33d(h);

  gsize ngroups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &ngroups);
  std::string why;
  // The first problem found is kept in why and ends the loop. The later checks in the body test
  // why.empty() first, so they cannot replace that message.
  for (gsize g = 0; g < ngroups && why.empty(); ++g) {
    std::string group = groups[g];
    if (group.rfind("person:", 0) != 0) continue;
    ScenePerson person;
    person.name = group.substr(7);
    text = get_string(kf, groups[g], "colour", "#e02020");
    if (!parse_colour(text, &person.bgr)) why = group + ": bad colour " + text;
    text = get_string(kf, groups[g], "width", "50");
    if (why.empty() && (!parse_double(text, &person.width_cm) || person.width_cm <= 0)) {
      why = group + ": bad width " + text;
    }
    text = get_string(kf, groups[g], "height", "170");
    if (why.empty() && (!parse_double(text, &person.height_cm) || person.height_cm <= 0)) {
      why = group + ": bad height " + text;
    }
    for (const std::string& item : split_items(get_string(kf, groups[g], "path", ""))) {
      if (!why.empty()) break;
      // "2:100,50" means at 2 seconds, 100 cm along and 50 cm up the rectangle.
      size_t colon = item.find(':');
      Waypoint w{};
      if (colon == std::string::npos || !parse_double(item.substr(0, colon), &w.t) ||
          !parse_pair(item.substr(colon + 1), &w.x, &w.y) || w.t < 0) {
        // Times may repeat but not decrease. Two waypoints at the same time make the person jump
        // from one to the other.
        why = group + ": bad waypoint " + item + " (t:x,y)";
      } else if (!person.path.empty() && w.t < person.path.back().t) {
        why = group + ": waypoint times must not go back (" + item + ")";
      } else {
        person.path.push_back(w);
      }
    }
    // place_people takes the front and back of the path without checking, so an empty path must
    // not get through.
    if (why.empty() && person.path.empty()) why = group + ": path needs at least one waypoint";
    text = get_string(kf, groups[g], "loop", "false");
    if (why.empty()) {
      if (text == "true") {
        // The default period is the last waypoint's time. A longer one leaves the person standing
        // at the last waypoint until the next round; a shorter one cuts the path off.
        person.period = person.path.back().t;
        text = get_string(kf, groups[g], "period", "");
        if (!text.empty() && (!parse_double(text, &person.period) || person.period <= 0)) {
          why = group + ": bad period " + text;
        }
      } else if (text != "false") {
        why = group + ": loop is true or false";
      }
    }
    for (const char* key : {"enter", "leave"}) {
      text = get_string(kf, groups[g], key, "");
      double* value = key[0] == 'e' ? &person.enter : &person.leave;
      if (why.empty() && !text.empty() && !parse_double(text, value)) {
        why = group + ": bad " + key + " " + text;
      }
    }
    // Equal times are refused as well, since a person is shown from enter up to but not including
    // leave.
    if (why.empty() && !(person.enter < person.leave)) why = group + ": leave must follow enter";
    scene->people.push_back(person);
  }
  if (!why.empty()) return fail(why);
  return true;
}

// Each result points into scene.people, so the scene must outlive the returned list and its people
// must not change meanwhile.
std::vector<PlacedPerson> place_people(const Scene& scene, double t) {
  std::vector<PlacedPerson> placed;
  for (const ScenePerson& p : scene.people) {
    // Tested against the running time, not the looped one: a looping person enters and leaves
    // once.
    if (t < p.enter || t >= p.leave) continue;
    double tt = t;
    // fmod keeps the sign of its argument, so negative times are raised to 0 first. With period
    // 10, t = 23.5 gives 3.5.
    if (p.period > 0) tt = std::fmod(std::max(t, 0.0), p.period);
    const auto& path = p.path;
    double gx = path.front().x, gy = path.front().y;
    if (tt >= path.back().t) {
      gx = path.back().x;
      gy = path.back().y;
    } else {
      // Finds the first waypoint later than tt and interpolates from the one before it. With a
      // single waypoint the loop does not run and the front position set above stands.
      for (size_t i = 1; i < path.size(); ++i) {
        if (tt < path[i].t) {
          const Waypoint& a = path[i - 1];
          const Waypoint& b = path[i];
          double span = b.t - a.t;
          // Before the first waypoint's time the fraction stays 0 and the person waits there.
          // Between 2 s at x = 100 and 6 s at x = 300, tt = 3 gives f = 0.25 and x = 150.
          double f = span > 0 && tt > a.t ? (tt - a.t) / span : 0.0;
          gx = a.x + f * (b.x - a.x);
          gy = a.y + f * (b.y - a.y);
          break;
        }
      }
    }
    cv::Point2d foot = apply(scene.ground_to_image, gx, gy);
    // Local scale from steps of 1 cm to either side: the cross product of dx and dy is the picture
    // area of a 2 cm square, a quarter of it is pixels² per cm², and the root is pixels per cm. dx
    // = (4, 0) and dy = (0, 1) give 1.
    cv::Point2d dx =
        apply(scene.ground_to_image, gx + 1, gy) - apply(scene.ground_to_image, gx - 1, gy);
    cv::Point2d dy =
        apply(scene.ground_to_image, gx, gy + 1) - apply(scene.ground_to_image, gx, gy - 1);
    double area = std::fabs(dx.x * dy.y - dx.y * dy.x) / 4.0;
    PlacedPerson placed_person{&p, gx, gy, foot.x, foot.y, std::sqrt(area), 0, 0, {}};
    const double px_per_cm = placed_person.px_per_cm;
    placed_person.head_x = foot.x;
    // Without a camera model the head is taken straight above the foot at the foot's scale: 170 cm
    // at 2 pixels per cm is 340 pixels up.
    placed_person.head_y = foot.y - p.height_cm * px_per_cm;
    if (scene.has_camera) {
      // An upright rectangle across the line of sight, drawn as the camera
      // shows it.
      cv::Point2d w = world_of(scene, gx, gy);
      double n = std::hypot(w.x, w.y);
      // Unit floor vector at right angles to the direction from the camera to the person, so the
      // rectangle faces the camera. Directly below the camera that direction is undefined and the
      // x axis serves instead.
      cv::Point2d side = n > 1e-9 ? cv::Point2d(w.y / n, -w.x / n) : cv::Point2d(1, 0);
      const double half = p.width_cm / 200.0, h = p.height_cm / 100.0;
      // The corners run round the rectangle, two at the floor and then two at head height, as the
      // convex fill needs. Dividing by 200 above halves the width and turns it into metres.
      const double sx[4] = {-half, half, half, -half}, sz[4] = {0, 0, h, h};
      // foot is reused for the head here; its old value is already stored in placed_person, and it
      // remains the head point if the projection fails.
      bool ok = camera_project(scene, w.x, w.y, h, &foot);
      placed_person.head_x = foot.x;
      placed_person.head_y = foot.y;
      for (int k = 0; k < 4 && ok; ++k) {
        ok = camera_project(scene, w.x - sx[k] * side.x, w.y - sx[k] * side.y, sz[k],
                            &placed_person.outline[k]);
      }
      // If any corner or the head cannot be projected, the whole outline shrinks to the foot
      // point, so no half-filled shape is drawn.
      if (!ok) {
        for (cv::Point2d& q : placed_person.outline)
          q = {placed_person.foot_x, placed_person.foot_y};
      }
    }
    placed.push_back(placed_person);
  }
  return placed;
}

void render_scene(const Scene& scene, double t, cv::Size size, cv::Mat* out) {
  // Geometry is worked out in scene pixels and scaled last. The two axes scale separately, so a
  // size of another aspect stretches background, grid and people alike.
  const double sx = double(size.width) / scene.width;
  const double sy = double(size.height) / scene.height;
  if (!scene.background_image.empty()) {
    cv::resize(scene.background_image, *out, size, 0, 0, cv::INTER_AREA);
  } else {
    out->create(size, CV_8UC3);
    out->setTo(scene.background);
  }
  // The ground grid over the calibration rectangle (unsaturated, so that no
  // detector takes it for a person).
  if (scene.grid_cm > 0) {
    const double wcm = scene.rect_w_m * 100.0, hcm = scene.rect_h_m * 100.0;
    auto to_out = [&](double gx, double gy) {
      cv::Point2d p = apply(scene.ground_to_image, gx, gy);
      return cv::Point(cvRound(p.x * sx), cvRound(p.y * sy));
    };
    // The small tolerance keeps the line on the far edge when summing the steps rounds slightly
    // past it. 400 cm at a step of 100 gives five lines; 450 cm gives the same five and none on
    // the edge.
    for (double gx = 0; gx <= wcm + 1e-6; gx += scene.grid_cm) {
      cv::line(*out, to_out(gx, 0), to_out(gx, hcm), scene.grid_colour, 1, cv::LINE_8);
    }
    for (double gy = 0; gy <= hcm + 1e-6; gy += scene.grid_cm) {
      cv::line(*out, to_out(0, gy), to_out(wcm, gy), scene.grid_colour, 1, cv::LINE_8);
    }
  }
  // People far from the camera first, so that nearer ones cover them.
  std::vector<PlacedPerson> placed = place_people(scene, t);
  // A foot lower in the picture counts as nearer. The stable sort leaves people at equal height in
  // the scene's order, so their overlap does not depend on the sort.
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedPerson& a, const PlacedPerson& b) {
    return a.foot_y < b.foot_y;
  });
  for (const PlacedPerson& p : placed) {
    if (scene.has_camera) {
      cv::Point corners[4];
      for (int k = 0; k < 4; ++k) {
        corners[k] = cv::Point(cvRound(p.outline[k].x * sx), cvRound(p.outline[k].y * sy));
      }
      cv::fillConvexPoly(*out, corners, 4, p.person->bgr, cv::LINE_8);
      continue;
    }
    const double half_w = p.person->width_cm * p.px_per_cm / 2.0;
    const double h = p.person->height_cm * p.px_per_cm;
    int x0 = cvRound((p.foot_x - half_w) * sx), x1 = cvRound((p.foot_x + half_w) * sx);
    int y0 = cvRound((p.foot_y - h) * sy), y1 = cvRound(p.foot_y * sy);
    // A distant person still gets at least one pixel each way after rounding.
    cv::Rect box(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
    // Taking a sub-matrix outside the picture would make OpenCV throw, so the box is clipped first
    // and skipped when nothing remains.
    box &= cv::Rect(0, 0, size.width, size.height);
    if (box.area() > 0) (*out)(box).setTo(p.person->bgr);
  }
}

}  // namespace vdo_host
