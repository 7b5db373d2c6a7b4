// Every computation here is single precision and keeps the operation order
// written out below (see also perspective.cpp): the ground positions and
// distances are compared bit for bit against known results, so the
// arithmetic must not be rearranged (the build also forbids contracting
// a*b+c into fused multiply-adds).
#include "social_distance_controller.h"

#include <cmath>
#include <iostream>

namespace {

// Default stream formatting, except that every NaN is written "nan": x86
// produces NaNs with the sign bit set, which would otherwise show as "-nan".
struct diag_float {
  float v;
};

std::ostream& operator<<(std::ostream& os, diag_float f) {
  if (std::isnan(f.v)) return os << "nan";
  return os << f.v;
}

bool is_finite_matrix(const Matrix3x3& m) {
  for (float e : m.p) {
    if (!std::isfinite(e)) return false;
  }
  return true;
}

}  // namespace

Social_Distance_Controller::Social_Distance_Controller() : distance_limit(200) {}

Social_Distance_Controller::~Social_Distance_Controller() {
  people_position.clear();
  people_position_transform.clear();
  is_breacher.clear();
  breach_position.clear();
}

// Calibrates from the record's four image points (x0, y0 ... x3, y3) and the
// ground rectangle's size in metres.
bool Social_Distance_Controller::calibrate(CalibrationParams p) {
  Quad source(static_cast<float>(p.i_Circle[0]), static_cast<float>(p.i_Circle[1]),
              static_cast<float>(p.i_Circle[2]), static_cast<float>(p.i_Circle[3]),
              static_cast<float>(p.i_Circle[4]), static_cast<float>(p.i_Circle[5]),
              static_cast<float>(p.i_Circle[6]), static_cast<float>(p.i_Circle[7]));
  return calibrate(source, p.f_WRectM, p.f_HRectM);
}

// Builds the image-to-ground transform. Returns false, keeping the transform
// in force, when the first three points are collinear or when the result is
// not a usable transform (non-finite elements, e.g. a zero rectangle size or a
// fourth point on a line through two others): such a transform would map
// every foot to NaN and silently stop all breach detection.
bool Social_Distance_Controller::calibrate(Quad source, float wrect, float hrect) {
  Quad target = get_target(wrect, hrect);
  if (determinant_check(source) == 0.0f) {
    std::cout << "Degenerate Matrix" << std::endl;
    return false;
  }
  Matrix3x3 candidate = CreatePerspectiveTransformMatrix(source, target);
  if (!is_finite_matrix(candidate)) {
    std::cout << "Degenerate Matrix" << std::endl;
    return false;
  }
  homography = candidate;
  return true;
}

// The ground rectangle in centimetres, row by row: origin, end of the width
// edge, end of the height edge, opposite corner.
Quad Social_Distance_Controller::get_target(float wrect, float hrect) {
  const float meter = 100.0f;
  return Quad(0.0f, 0.0f, meter * wrect, 0.0f, 0.0f, meter * hrect, meter * wrect, meter * hrect);
}

// Determinant of the matrix with rows (x0, x1, x2), (y0, y1, y2), (1, 1, 1):
// zero exactly when the first three points are collinear.
float Social_Distance_Controller::determinant_check(Quad input) {
  float m00 = input.y1 - input.y2;
  float m01 = input.y0 - input.y2;
  float m02 = input.y0 - input.y1;
  return (input.x0 * m00 - input.x1 * m01) + input.x2 * m02;
}

// Maps every foot onto the ground, tests every pair against the limit
// (inclusive; a NaN distance never breaches) and records each person in a
// breach once, in the order first found. Writes one line per foot and one per
// pair to standard output.
void Social_Distance_Controller::set_locations(t_Polygon feet) {
  people_position.clear();
  people_position_transform.clear();
  breach_position.clear();
  is_breacher.clear();

  int feet_size = static_cast<int>(feet.size());
  int combination_size = 2;

  for (const t_XYPoint& foot : feet) {
    is_breacher.push_back(false);
    people_position.push_back(foot);
    people_position_transform.push_back(
        ApplyTransform(homography, static_cast<float>(foot.x), static_cast<float>(foot.y)));
    const Vector3& mapped = people_position_transform.back();
    std::cout << "Foot (" << foot.x << "," << foot.y << ") mapped to (" << diag_float{mapped(0)}
              << "," << diag_float{mapped(1)} << ")" << std::endl;
  }

  std::vector<std::vector<int>> ans = makeCombi(feet_size - 1, combination_size);
  const float limit = static_cast<float>(distance_limit);
  for (const std::vector<int>& pair : ans) {
    int a = pair[0];
    int b = pair[1];
    float distance = get_distance(people_position_transform[a], people_position_transform[b]);
    if (distance <= limit) {
      if (!is_breacher[a]) {
        breach_position.push_back(people_position[a]);
        is_breacher[a] = true;
      }
      if (!is_breacher[b]) {
        breach_position.push_back(people_position[b]);
        is_breacher[b] = true;
      }
    }
    std::cout << a << ": (" << people_position[a].x << "," << people_position[a].y << ")"
              << " | " << b << ": (" << people_position[b].x << "," << people_position[b].y << ")"
              << " = " << diag_float{distance} << std::endl;
  }
  ans.clear();
}

t_Polygon Social_Distance_Controller::get_breaches() const {
  return breach_position;
}

// Euclidean distance of the first two components.
float Social_Distance_Controller::get_distance(Vector3 point0, Vector3 point1) {
  float x = point0(0) - point1(0);
  float y = point0(1) - point1(1);
  return std::sqrt(x * x + y * y);
}

// Every increasing sequence of k integers from 0..n inclusive, in
// lexicographic order.
std::vector<std::vector<int>> Social_Distance_Controller::makeCombi(int n, int k) {
  std::vector<std::vector<int>> ans;
  std::vector<int> tmp;
  makeCombiUtil(ans, tmp, n, 0, k);
  return ans;
}

void Social_Distance_Controller::makeCombiUtil(std::vector<std::vector<int>>& ans,
                                               std::vector<int>& tmp, int n, int left, int k) {
  if (k == 0) {
    ans.push_back(tmp);
    return;
  }
  for (int i = left; i <= n; i++) {
    tmp.push_back(i);
    makeCombiUtil(ans, tmp, n, i + 1, k - 1);
    tmp.pop_back();
  }
}
