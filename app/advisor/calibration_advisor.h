// The calibration suggestion and health check: the collector that the
// analysis cycle feeds and the answers of the two read actions over it. The
// caller hands in what they need (the cycle's boxes, the calibration in force,
// the stream size); nothing here reads the application's globals. Neither
// answer changes anything; a suggestion takes effect only when the installer
// saves it as the calibration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calibration_params.h"
#include "people_collector.h"
#include "person_box.h"

extern people_collector g_PeopleCollector;

// What a request may add, read without storing anything: a known floor
// length (metres) between two floor points (stream pixels), the lens's
// horizontal field of view (degrees), and a calibration on the installer's
// screen that is not saved yet.
struct calibration_request {
  double f_KnownLength[4] = {0, 0, 0, 0};
  double f_KnownLengthM = 0;  // 0: none
  double f_HfovDeg = 0;       // 0: not known
  bool b_Unsaved = false;
  double f_Points[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // stream pixels
  double f_WidthM = 0, f_HeightM = 0;
};

// Reads the request's optional keys through ip_Lookup (the value of a key,
// or nullptr): FOV (degrees, 10-170); KL (metres, 0.1-1000) with KX0;KY0 and
// KX1;KY1 (percent, decimals allowed); an unsaved calibration as all of
// XR..YB (whole percent) and XM, YM. False with a "Bad Request: ..." reason
// when a value is no number in its range, a length lacks a point, or an
// unsaved calibration lacks a key.
bool read_calibration_request(const char* (*ip_Lookup)(void* ip_Context, const char* ip_Key),
                              void* ip_Context, int32_t i_StreamWidth, int32_t i_StreamHeight,
                              calibration_request* op_Request, std::string* op_Reason);

// "get_calibration_suggestion": XR;YR;XG;YG;XY;YY;XB;YB (whole percent);
// width;height (m); camera height (m); tilt (degrees); focal length (px);
// people used; expected error of a 2 m distance (%); then "ready", or
// "not ready;<what would fix it>" for a best guess whose expected error is
// over 10 %. Or "not enough data;<seen>;<needed>", or "no suggestion;<reason>".
std::string get_calibration_suggestion(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                       int32_t i_StreamHeight,
                                       const calibration_request& i_Request);
// "get_calibration_health": median height (m); spread (m); people;
// "consistent" or "off"; how far distances are off (%, signed); how far they
// may be off by chance (%); which calibration was judged: "stored", or
// "unsaved" (the request's). Or "not enough data;<seen>;<needed>", "no
// calibration", or "cannot judge;<reason>".
std::string get_calibration_health(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                   int32_t i_StreamHeight, const calibration_request& i_Request);
