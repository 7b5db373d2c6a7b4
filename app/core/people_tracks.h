// The analysis cycle's people tracks: every person the detector kept gets an
// anonymous track on the floor (metres through the calibration; without one,
// picture pixels scaled to about a metre), the pairs of tracks inside the
// area of interest accumulate contact time, and the calibration collector
// takes one observation per track and stretch of floor. Track numbers start
// again each local day. Tracks add information: the breach list and its
// hysteresis do not use them.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <vector>

#include "people_contacts.h"
#include "people_tracker.h"

extern people_tracker g_PeopleTracker;
extern contact_tracker g_Contacts;
// Per foot point of the last cycle (g_Feet), its track (0: not yet confirmed).
extern std::vector<int32_t> g_FootTracks;

// One cycle's tracking over g_Feet and g_PersonBoxes at monotonic time
// i_MonoS (seconds), the local day i_Day (any number that changes at
// midnight); feeds the calibration collector.
void track_people(double i_MonoS, int64_t i_Day);
// The local day of the wall clock now, for track_people.
int64_t local_day_now();

// "get_tracks": JSON {"tracks": [{"id", "x", "y" (percent of the picture),
// "trail": [[x, y], ...] (the last seconds, oldest first)}], "contacts":
// [{"a", "b", "seconds", "closest_m", "close"}]}: the confirmed tracks with
// their recent positions and the open contacts with their running time.
int get_tracks(GDataOutputStream* ip_Dos);
