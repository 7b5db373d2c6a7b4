// The head and foot points of the people the detector saw, kept for the
// calibration suggestion and the calibration health check: the last N
// observations in a ring, in stream pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "person_box.h"

// One person in one analysis cycle: the middle of the box's bottom edge (the
// foot) and of its top edge (the head), stream pixels, and who it is: the
// same number for the observations of one tracked person, 0 when not known.
typedef struct _t_HeadFoot {
  float f_FootX;
  float f_FootY;
  float f_HeadX;
  float f_HeadY;
  int32_t i_Person = 0;
} t_HeadFoot;

class people_collector {
 public:
  // About ten minutes of a busy scene: eight people in view, five cycles a
  // second. 20 bytes each, so the ring holds 469 KiB.
  static const size_t k_DefaultCapacity = 24000;

  explicit people_collector(size_t i_Capacity = k_DefaultCapacity);

  // Keeps the head and foot of every box that the filters kept and that is
  // neither cut by the picture's edge nor touched by the overlap filter, replacing the oldest ones
  // when the ring is full. No allocation once the ring is full.
  void add_boxes(const std::vector<t_PersonBox>& i_Boxes);
  // The same for boxes whose people are tracked: i_TrackIds and i_FloorX/Y
  // hold, for each kept box in order, its track (0: none yet) and its floor
  // position (metres). A track gives one observation, and another only once
  // it has moved i_StretchM from where it gave the last, so that a person
  // standing still weighs as one. Boxes without a track give none. The
  // observations of one track carry one person number, which no other
  // track in the ring shares (track numbers that start again get new ones).
  void add_tracked_boxes(const std::vector<t_PersonBox>& i_Boxes,
                         const std::vector<int32_t>& i_TrackIds,
                         const std::vector<double>& i_FloorX, const std::vector<double>& i_FloorY,
                         double i_StretchM);
  // Forgets where the tracks gave their last observations (their numbers
  // are about to start again).
  void forget_tracks() { m_Tracks.clear(); }
  // The kept observations, oldest first.
  std::vector<t_HeadFoot> get_observations() const;
  // The newest i_Count observations (or fewer), oldest first.
  std::vector<t_HeadFoot> get_recent(size_t i_Count) const;
  size_t size() const { return m_Count; }
  size_t capacity() const { return m_Capacity; }
  // Observations ever added, also those the ring has dropped since.
  uint64_t total() const { return m_Total; }
  void clear();

 private:
  size_t m_Capacity;
  std::vector<t_HeadFoot> m_Ring;
  size_t m_Next;   // where the next observation goes
  size_t m_Count;  // observations held, at most m_Capacity
  uint64_t m_Total;
  // Where each live track gave its last observation, and the call in which
  // it was last seen; entries of tracks unseen for a while are dropped.
  struct track_mark {
    int32_t i_Id;
    double f_X;
    double f_Y;
    uint64_t l_SeenCall;
    int32_t i_Person;
  };
  std::vector<track_mark> m_Tracks;
  uint64_t m_Calls = 0;
  int32_t m_LastPerson = 0;

  void keep(const t_PersonBox& i_Box, int32_t i_Person);
};
