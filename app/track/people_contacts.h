// Contact time between tracked people: every pair of confirmed tracks within
// the distance limit accumulates the time it stays there (the time between
// two cycles at both of which the pair was within). Short times apart
// (up to the gap) leave the pair's contact open, so that one step out of
// reach does not split it; longer ones, or a track that ends, close it. A
// closed contact whose total reached the close-contact time is handed on
// for the record. Plain computation: no clock, no platform call.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "people_tracker.h"

typedef struct _t_ContactParams {
  double f_DistanceM;  // within this (inclusive) a pair is in contact
  // Seconds apart that leave the contact open.
  double f_GapSeconds;
  // A cycle counts for at most this many seconds (a stalled cycle does not
  // make a long contact).
  double f_MaxStepSeconds;
  // Total seconds that make a close contact ("ContactSeconds").
  double f_ContactSeconds;
} t_ContactParams;

// 2 m; 15 minutes in total, as public health guidance counts a close
// contact; 10 s of gap; 2 s per cycle at most.
t_ContactParams default_contact_params();

typedef struct _t_Contact {
  int32_t i_IdA;  // the pair's track ids, i_IdA < i_IdB
  int32_t i_IdB;
  double f_Start;  // first and last time within the limit (caller's seconds)
  double f_End;
  double f_Total;    // seconds within the limit
  double f_Closest;  // metres
} t_Contact;

// One confirmed track's position in a cycle.
typedef struct _t_TrackPoint {
  int32_t i_Id;
  t_FloorPoint m_At;
} t_TrackPoint;

class contact_tracker {
 public:
  explicit contact_tracker(const t_ContactParams& i_Params = default_contact_params());

  // One cycle at time i_Time (seconds, non-decreasing) with the positions of
  // the confirmed tracks (each id once).
  void update(double i_Time, const std::vector<t_TrackPoint>& i_Tracks);
  // Closes every open contact (the ids are about to be numbered again).
  void close_all();
  // The open contacts, longest total first.
  std::vector<t_Contact> open_contacts() const;
  // The close contacts that closed since the last call, in order of closing.
  std::vector<t_Contact> take_closed();

  const t_ContactParams& params() const { return m_Params; }
  void set_contact_seconds(double i_Seconds) { m_Params.f_ContactSeconds = i_Seconds; }

 private:
  void close(const t_Contact& i_Contact);

  t_ContactParams m_Params;
  std::unordered_map<uint64_t, t_Contact> m_Open;
  std::vector<t_Contact> m_Closed;
  double m_LastTime;
  bool m_HasTime;
  std::unordered_map<int32_t, bool> m_Live;  // scratch: ids in this cycle
};
