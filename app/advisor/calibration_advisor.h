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

// Hands one cycle's person boxes to the collector.
void collect_people(const std::vector<t_PersonBox>& i_Boxes);

// "get_calibration_suggestion": XR;YR;XG;YG;XY;YY;XB;YB (whole percent);
// width;height (m); camera height (m); tilt (degrees); focal length (px);
// people used; expected error of a 2 m distance (%). Or "not enough
// data;<seen>;<needed>", or "no suggestion;<reason>".
std::string get_calibration_suggestion(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                       int32_t i_StreamHeight);
// "get_calibration_health": median height (m); spread (m); people;
// "consistent" or "off"; how far distances are off (%, signed). Or "not
// enough data;<seen>;<needed>", "no calibration", or "no check;<reason>".
std::string get_calibration_health(const CalibrationParams& i_Params, int32_t i_StreamWidth,
                                   int32_t i_StreamHeight);
