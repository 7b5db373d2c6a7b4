// The analysis cycle's people tracks. See people_tracks.h.
#include "people_tracks.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "calibration_advisor.h"
#include "http_action.h"
#include "social_distance_main.h"

people_tracker g_PeopleTracker;
contact_tracker g_Contacts;
std::vector<int32_t> g_FootTracks;

namespace {

// Without a calibration the floor is the picture: this many of its heights
// count as a metre, about what a camera over a room shows.
const double k_PictureHeightsPerMetre = 0.1;
// Seconds of trail kept per track for the page.
const double k_TrailSeconds = 4.0;
// A track gives the calibration collector another observation after this
// many metres.
const double k_CollectorStretchM = 0.5;

// The recent picture positions of one confirmed track.
struct trail {
  int32_t i_Id;
  std::vector<double> a_T;  // monotonic seconds, oldest first
  std::vector<t_XYPoint> a_At;
};
std::vector<trail> g_Trails;
int64_t g_Day = -1;
// The transform the tracks' floor is measured through: a new calibration
// starts the tracks afresh, since their positions are in another floor.
Matrix3x3 g_TrackedFloor;

bool is_calibrated() {
  const Matrix3x3& h = g_SocialDistanceController.homography;
  for (float v : h.p) {
    if (v != 0.0f) return true;
  }
  return false;
}

// The floor position of a foot point, metres; false when the calibration
// maps it nowhere (above the horizon).
bool to_floor(const t_XYPoint& i_Foot, bool i_Calibrated, t_FloorPoint* op_At) {
  if (i_Calibrated) {
    Vector3 g =
        ApplyTransform(g_SocialDistanceController.homography, float(i_Foot.x), float(i_Foot.y));
    if (!std::isfinite(g(0)) || !std::isfinite(g(1))) return false;
    *op_At = {g(0) / 100.0, g(1) / 100.0};
    return true;
  }
  const double a_PerMetre = std::max(1, g_StreamHeight) * k_PictureHeightsPerMetre;
  *op_At = {i_Foot.x / a_PerMetre, i_Foot.y / a_PerMetre};
  return true;
}

void note_trails(double i_MonoS) {
  for (size_t j = 0; j < g_Feet.size() && j < g_FootTracks.size(); ++j) {
    const int32_t a_Id = g_FootTracks[j];
    if (a_Id <= 0) continue;
    auto it = std::find_if(g_Trails.begin(), g_Trails.end(),
                           [a_Id](const trail& t) { return t.i_Id == a_Id; });
    if (it == g_Trails.end()) {
      g_Trails.push_back({a_Id, {}, {}});
      it = g_Trails.end() - 1;
    }
    it->a_T.push_back(i_MonoS);
    it->a_At.push_back(g_Feet[j]);
  }
  // Drop the old points, and the trails of tracks that ended.
  for (trail& t : g_Trails) {
    size_t a_Old = 0;
    while (a_Old < t.a_T.size() && i_MonoS - t.a_T[a_Old] > k_TrailSeconds) ++a_Old;
    t.a_T.erase(t.a_T.begin(), t.a_T.begin() + static_cast<std::ptrdiff_t>(a_Old));
    t.a_At.erase(t.a_At.begin(), t.a_At.begin() + static_cast<std::ptrdiff_t>(a_Old));
  }
  g_Trails.erase(std::remove_if(g_Trails.begin(), g_Trails.end(),
                                [](const trail& t) {
                                  if (t.a_T.empty()) return true;
                                  for (const t_Track& k : g_PeopleTracker.tracks()) {
                                    if (k.i_Id == t.i_Id && k.b_Confirmed) return false;
                                  }
                                  return true;
                                }),
                 g_Trails.end());
}

}  // namespace

int64_t local_day_now() {
  GDateTime* ap_Now = g_date_time_new_now_local();
  if (ap_Now == NULL) return 0;
  const int64_t a_Day =
      int64_t(g_date_time_get_year(ap_Now)) * 1000 + g_date_time_get_day_of_year(ap_Now);
  g_date_time_unref(ap_Now);
  return a_Day;
}

void track_people(double i_MonoS, int64_t i_Day) {
  if (g_Day != i_Day) {
    if (g_Day >= 0) {
      g_Contacts.close_all();
      g_PeopleTracker.restart_ids();
      g_PeopleCollector.forget_tracks();
      g_Trails.clear();
    }
    g_Day = i_Day;
  }
  const bool a_Calibrated = is_calibrated();
  if (!std::equal(std::begin(g_TrackedFloor.p), std::end(g_TrackedFloor.p),
                  std::begin(g_SocialDistanceController.homography.p))) {
    g_Contacts.close_all();
    g_PeopleTracker.clear();
    g_PeopleCollector.forget_tracks();
    g_Trails.clear();
    g_TrackedFloor = g_SocialDistanceController.homography;
  }
  std::vector<t_FloorPoint> a_Floor;
  std::vector<size_t> a_FootOf;  // foot index of each floor position
  for (size_t j = 0; j < g_Feet.size(); ++j) {
    t_FloorPoint a_At;
    if (!to_floor(g_Feet[j], a_Calibrated, &a_At)) continue;
    a_Floor.push_back(a_At);
    a_FootOf.push_back(j);
  }
  std::vector<int32_t> a_Ids = g_PeopleTracker.update(i_MonoS, a_Floor);
  // The record takes wall-clock times: the monotonic ones shifted by the
  // clocks' difference now.
  const double a_WallOffsetMs = static_cast<double>(g_get_real_time()) / 1000.0 - i_MonoS * 1000.0;
  auto wall_ms = [a_WallOffsetMs](double i_S) {
    return static_cast<int64_t>(std::llround(i_S * 1000.0 + a_WallOffsetMs));
  };
  for (const t_EndedTrack& e : g_PeopleTracker.take_ended()) {
    g_BreachRecord.note_visit(e.i_Id, wall_ms(e.f_FirstSeen), wall_ms(e.f_LastSeen));
  }
  g_FootTracks.assign(g_Feet.size(), 0);
  std::vector<double> a_X(g_Feet.size(), 0), a_Y(g_Feet.size(), 0);
  for (size_t k = 0; k < a_Ids.size(); ++k) {
    g_FootTracks[a_FootOf[k]] = a_Ids[k];
    a_X[a_FootOf[k]] = a_Floor[k].f_X;
    a_Y[a_FootOf[k]] = a_Floor[k].f_Y;
  }
  g_PeopleCollector.add_tracked_boxes(g_PersonBoxes, g_FootTracks, a_X, a_Y, k_CollectorStretchM);
  note_trails(i_MonoS);

  // Contacts between the confirmed tracks whose last foot was inside the
  // area of interest (coasting ones at their prediction), in metres only
  // when the floor is calibrated: picture distances are no contact.
  std::vector<t_TrackPoint> a_InArea;
  if (a_Calibrated) {
    for (const trail& t : g_Trails) {
      if (!g_AreaofInterest.is_point_in_area_of_interest(t.a_At.back())) continue;
      for (const t_Track& k : g_PeopleTracker.tracks()) {
        if (k.i_Id == t.i_Id && k.b_Confirmed) a_InArea.push_back({k.i_Id, {k.f_X, k.f_Y}});
      }
    }
  }
  g_Contacts.update(i_MonoS, a_InArea);
  for (const t_Contact& c : g_Contacts.take_closed()) {
    g_BreachRecord.note_contact({0, c.i_IdA, c.i_IdB, wall_ms(c.f_Start), wall_ms(c.f_End),
                                 c.f_Total, c.f_Closest * 100.0});
  }
}

int get_tracks(GDataOutputStream* ip_Dos) {
  GString* ap_Body = g_string_new("{\"tracks\": [");
  const double a_W = std::max(1, g_StreamWidth), a_H = std::max(1, g_StreamHeight);
  bool a_First = true;
  for (const trail& t : g_Trails) {
    const t_XYPoint& a_Now = t.a_At.back();
    g_string_append_printf(ap_Body, "%s{\"id\": %d, \"x\": %.2f, \"y\": %.2f, \"trail\": [",
                           a_First ? "" : ", ", t.i_Id, 100.0 * a_Now.x / a_W,
                           100.0 * a_Now.y / a_H);
    for (size_t i = 0; i < t.a_At.size(); ++i) {
      g_string_append_printf(ap_Body, "%s[%.2f, %.2f]", i ? ", " : "", 100.0 * t.a_At[i].x / a_W,
                             100.0 * t.a_At[i].y / a_H);
    }
    g_string_append(ap_Body, "]}");
    a_First = false;
  }
  g_string_append(ap_Body, "], \"contacts\": [");
  a_First = true;
  const double a_Close = g_Contacts.params().f_ContactSeconds;
  for (const t_Contact& c : g_Contacts.open_contacts()) {
    g_string_append_printf(ap_Body,
                           "%s{\"a\": %d, \"b\": %d, \"seconds\": %.1f, \"closest_m\": %.2f, "
                           "\"close\": %s}",
                           a_First ? "" : ", ", c.i_IdA, c.i_IdB, c.f_Total, c.f_Closest,
                           c.f_Total >= a_Close ? "true" : "false");
    a_First = false;
  }
  g_string_append(ap_Body, "]}");
  my_output_utility(ip_Dos, "%s", ap_Body->str);
  g_string_free(ap_Body, TRUE);
  return 0;
}
