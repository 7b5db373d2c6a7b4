// Ground-plane distance analysis: the controller that maps foot points onto
// the ground in centimetres (through the single-precision homography of
// perspective.h) and lists everybody who stands too close to somebody else.
#pragma once

#include <cstdint>
#include <vector>

#include "calibration_params.h"
#include "perspective.h"
#include "xy_point.h"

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
