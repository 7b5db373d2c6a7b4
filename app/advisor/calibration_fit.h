// A camera over a level floor fitted to the heads and feet of the people
// seen, and what it tells the installer: a suggested floor calibration and a
// health check of the calibration in force. Everything is in stream pixels
// and metres, in double precision.
#pragma once

#include <string>
#include <vector>

#include "people_collector.h"

// A pinhole camera at height m_Height above a level floor, looking down by
// m_Tilt (radians from the horizontal), turned about its optical axis by
// m_Roll, focal length m_Focal pixels, principal point (m_Cx, m_Cy). Floor
// coordinates: metres, X to the picture's right, Y away from the camera,
// origin below the camera.
struct camera_model {
  double m_Height = 0;
  double m_Tilt = 0;
  double m_Focal = 0;
  double m_Roll = 0;
  double m_Cx = 0;
  double m_Cy = 0;

  // The picture position of the point (X, Y, Z); false behind the camera.
  bool project(double i_X, double i_Y, double i_Z, double* op_U, double* op_V) const;
  // The floor point seen at picture position (u, v); false above the horizon.
  bool floor_point(double i_U, double i_V, double* op_X, double* op_Y) const;
  // How tall (metres) the person with this foot and head would be.
  bool person_height(const t_HeadFoot& i_Obs, double* op_Height) const;
};

// Relative misfit of one observation: its box height against the box the
// camera shows for a person of mean height i_H on its foot point.
double height_residual(const camera_model& i_Camera, const t_HeadFoot& i_Obs, double i_H);

struct camera_fit_result {
  bool b_Ok = false;
  std::string s_Reason;  // why not, when b_Ok is false
  camera_model m_Camera;
  int i_Observations = 0;  // usable observations offered
  int i_Used = 0;          // observations that the fit kept (outliers rejected)
  double f_Spread = 0;     // robust spread of the relative height residuals
  // Standard deviation of the floor scale (relative) below the picture's
  // middle, from the fit's covariance.
  double f_FitDistanceSigma = 0;
  // Covariance of (log height, tilt, log focal length): the people's
  // scatter, counted as many times as the same people were seen again
  // (f_Inflation), and the shifts that a box margin and the assumed mean
  // height can cause.
  double m_Cov[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Cameras with another lens whose cost is within two standard deviations
  // of the fitted one's: the data cannot rule them out.
  std::vector<camera_model> m_Plausible;
  double f_Inflation = 1;
  // The people's mean height as the fit has it: the assumed one unless a
  // known length lets the data tell.
  double f_PersonHeight = 1.70;
};

struct camera_fit_settings {
  double f_MeanPersonHeight = 1.70;  // metres
  int i_MinObservations = 50;
  int i_MaxFitObservations = 2000;  // more: a subsample spread over rows and time
  // A floor distance the installer knows: two picture points (u0, v0, u1,
  // v1, stream pixels) and their distance in metres; none when 0.
  double f_KnownLength[4] = {0, 0, 0, 0};
  double f_KnownLengthM = 0;
  // The lens's horizontal field of view across the stream, degrees; 0 when
  // not known.
  double f_HfovDeg = 0;
  // Each tracked person (the observations' person numbers) has a height of
  // their own, not the mean; false: everyone is of the mean height.
  bool b_OwnHeights = true;
};

// Fits height, tilt and focal length (not roll: upright boxes barely show
// it) to the observations by robust non-linear least squares
// (Levenberg-Marquardt with Huber weights, rejection of residuals beyond
// three robust standard deviations, a weak prior on the lens).
camera_fit_result fit_camera(const std::vector<t_HeadFoot>& i_Obs, int i_Width, int i_Height,
                             const camera_fit_settings& i_Settings);

// A floor rectangle for the four calibration markers: picture positions in
// whole percent (red, green, yellow, blue: origin, end of the width edge, end
// of the height edge, opposite corner) and its size in metres.
struct calibration_suggestion {
  bool b_Ok = false;
  std::string s_Reason;
  int i_Percent[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double f_WidthM = 0;
  double f_HeightM = 0;
  // Of a 2 m distance, for 19 cameras in 20 (twice the standard deviation).
  double f_ExpectedErrorPercent = 0;
  // Ready when the expected error is at most k_ReadyErrorPercent; otherwise
  // the best guess, and s_Missing says what would fix it.
  bool b_Ready = false;
  std::string s_Missing;
};

const double k_ReadyErrorPercent = 10.0;
// A health check whose own uncertainty is larger than this cannot tell a
// right calibration from one 20 % off, and gives no verdict.
const double k_JudgeablePercent = 16.0;

// The largest floor rectangle (in picture area) whose corners lie inside the
// area of interest (stream pixels, in order around it; one without area
// counts as the whole picture) and inside the picture, for the fitted camera.
calibration_suggestion suggest_calibration(const camera_fit_result& i_Fit,
                                           const std::vector<double>& i_AOI, int i_Width,
                                           int i_Height);

// The image-to-floor map of a four-point calibration (stream pixels to
// metres): false when the points give none.
struct floor_homography {
  double m_H[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool from_calibration(const double* ip_Points, double i_WidthM, double i_HeightM);
  bool map(double i_U, double i_V, double* op_X, double* op_Y) const;
};

struct calibration_health {
  bool b_Ok = false;
  std::string s_Reason;
  int i_People = 0;
  double f_MedianHeight = 0;  // metres
  double f_Spread = 0;        // metres, robust standard deviation
  double f_OffPercent = 0;    // distances too long (+) or too short (-) by this much
  // How far the off share may stray by chance (three standard deviations:
  // the people's spread, the fit's own uncertainty, the box margin).
  double f_UncertaintyPercent = 0;
  // False: the data cannot tell a right calibration from a 20 % wrong one
  // (s_Reason says why); no verdict then.
  bool b_Judged = false;
  bool b_Consistent = false;
};

// The heights the recent people would have under the calibration (the floor
// scale of the calibration at each foot, the camera's geometry for the
// vertical), and whether they agree with the mean person height.
calibration_health check_calibration(const camera_fit_result& i_Fit,
                                     const floor_homography& i_Calibration,
                                     const std::vector<t_HeadFoot>& i_Recent,
                                     const camera_fit_settings& i_Settings);

// The relative error of 2 m distances measured through the calibration
// (markers in stream pixels, rectangle size) on a camera's floor: root mean
// square over a grid of 2 m steps in both directions inside the rectangle.
// Negative when the calibration is unusable.
double distance_error_at_2m(const camera_model& i_Truth, const double* ip_Points, double i_WidthM,
                            double i_HeightM);
