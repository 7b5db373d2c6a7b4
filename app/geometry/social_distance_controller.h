// Ground-plane distance analysis: single-precision 2-D projective geometry
// (homogeneous vector, 3x3 matrix, quadrilateral, homography between two
// quadrilaterals) and the controller that maps foot points onto the ground in
// centimetres and lists everybody who stands too close to somebody else.
#pragma once

#include <cstdint>
#include <vector>

#include "calibration_params.h"
#include "xy_point.h"

// A homogeneous 2-D point (x, y, w).
class Vector3 {
 public:
  Vector3();
  Vector3(float x, float y, float z);
  float operator()(int i) const { return p[i]; }
  float& operator()(int i) { return p[i]; }

  float p[3];
};

// A 3x3 matrix, row-major: element (i, j) is p[3 * i + j].
class Matrix3x3 {
 public:
  Matrix3x3();
  float operator()(int i, int j) const { return p[3 * i + j]; }
  float& operator()(int i, int j) { return p[3 * i + j]; }
  float determinant() const;
  Matrix3x3 inverse() const;

  float p[9];
};

// Four points 0..3 as (x, y) pairs; what each index means is up to the user.
typedef struct _Quad {
  _Quad(float i_x0, float i_y0, float i_x1, float i_y1, float i_x2, float i_y2, float i_x3,
        float i_y3);

  float x0, y0, x1, y1, x2, y2, x3, y3;
} Quad;

Matrix3x3 Matrix3x3Multiply(const Matrix3x3& A, const Matrix3x3& B);
Vector3 Matrix3x3Vector3Multiply(const Matrix3x3& A, const Vector3& v);
Matrix3x3 CreateBasisToQuadMatrix(const Quad& q);
Matrix3x3 CreatePerspectiveTransformMatrix(const Quad& source, const Quad& dest);
Vector3 ApplyTransform(const Matrix3x3& T, float x, float y);

// Maps image foot points onto the calibrated ground plane (one unit per
// centimetre) and collects the image positions of the people who stand
// `distance_limit` or closer to somebody else. The analysis cycle uses only
// calibrate, set_locations and get_breaches; the rest is public so that tests
// can look inside.
class Social_Distance_Controller {
 public:
  Social_Distance_Controller();
  ~Social_Distance_Controller();

  bool calibrate(CalibrationParams p);
  bool calibrate(Quad source, float wrect, float hrect);
  void set_locations(t_Polygon feet);
  t_Polygon get_breaches() const;

  Quad get_target(float wrect, float hrect);
  float determinant_check(Quad input);
  float get_distance(Vector3 point0, Vector3 point1);
  std::vector<std::vector<int>> makeCombi(int n, int k);
  void makeCombiUtil(std::vector<std::vector<int>>& ans, std::vector<int>& tmp, int n, int left,
                     int k);

  int32_t distance_limit;
  Matrix3x3 homography;
  t_Polygon people_position;
  std::vector<Vector3> people_position_transform;
  std::vector<bool> is_breacher;
  t_Polygon breach_position;
};
