// The head and foot points of the people the detector saw, kept for the
// calibration suggestion and the calibration health check: the last N
// observations in a ring, in stream pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "person_box.h"

// One person in one analysis cycle: the middle of the box's bottom edge (the
// foot) and of its top edge (the head), stream pixels.
typedef struct _t_HeadFoot {
  float f_FootX;
  float f_FootY;
  float f_HeadX;
  float f_HeadY;
} t_HeadFoot;

class people_collector {
 public:
  // About ten minutes of a busy scene: eight people in view, five cycles a
  // second. 16 bytes each, so the ring holds 384 KiB.
  static const size_t k_DefaultCapacity = 24000;

  explicit people_collector(size_t i_Capacity = k_DefaultCapacity);

  // Keeps the head and foot of every box that the filters kept and that is
  // neither cut by the picture's edge nor touched by the overlap filter, replacing the oldest ones
  // when the ring is full. No allocation once the ring is full.
  void add_boxes(const std::vector<t_PersonBox>& i_Boxes);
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
};
