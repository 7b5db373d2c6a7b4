// The calibration suggestion and health check on the HTTP interface: the
// collector that the analysis cycle feeds and the two read actions over it.
// Neither action changes anything; a suggestion takes effect only when the
// installer saves it as the calibration.
#pragma once

#include <gio/gio.h>

#include "people_collector.h"

extern people_collector g_PeopleCollector;

// Hands the cycle's person boxes (g_PersonBoxes) to the collector.
void collect_people();

// "get_calibration_suggestion": XR;YR;XG;YG;XY;YY;XB;YB (whole percent);
// width;height (m); camera height (m); tilt (degrees); focal length (px);
// people used; expected error of a 2 m distance (%). Or "not enough
// data;<seen>;<needed>", or "no suggestion;<reason>".
int get_calibration_suggestion(GDataOutputStream* ip_Dos);
// "get_calibration_health": median height (m); spread (m); people;
// "consistent" or "off"; how far distances are off (%, signed). Or "not
// enough data;<seen>;<needed>", "no calibration", or "no check;<reason>".
int get_calibration_health(GDataOutputStream* ip_Dos);
