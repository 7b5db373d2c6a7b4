// The ring of head and foot points. See people_collector.h.
#include "people_collector.h"

#include <algorithm>

people_collector::people_collector(size_t i_Capacity)
    : m_Capacity(std::max<size_t>(i_Capacity, 1)), m_Next(0), m_Count(0), m_Total(0) {}

namespace {

bool usable(const t_PersonBox& b) {
  return b.b_Kept && !b.b_AtEdge && !b.b_Overlapped && b.f_Bottom > b.f_Top;
}

// Calls after which a track not seen is forgotten.
const uint64_t k_ForgetAfterCalls = 100;

}  // namespace

void people_collector::keep(const t_PersonBox& b, int32_t i_Person) {
  float a_X = (b.f_Left + b.f_Right) / 2.0f;
  t_HeadFoot a_Obs = {a_X, b.f_Bottom, a_X, b.f_Top, i_Person};
  if (m_Ring.size() < m_Capacity) {
    m_Ring.push_back(a_Obs);
  } else {
    m_Ring[m_Next] = a_Obs;
  }
  m_Next = (m_Next + 1) % m_Capacity;
  m_Count = std::min(m_Count + 1, m_Capacity);
  ++m_Total;
}

void people_collector::add_boxes(const std::vector<t_PersonBox>& i_Boxes) {
  for (const t_PersonBox& b : i_Boxes) {
    if (usable(b)) keep(b, 0);
  }
}

void people_collector::add_tracked_boxes(const std::vector<t_PersonBox>& i_Boxes,
                                         const std::vector<int32_t>& i_TrackIds,
                                         const std::vector<double>& i_FloorX,
                                         const std::vector<double>& i_FloorY, double i_StretchM) {
  ++m_Calls;
  size_t a_Kept = 0;  // index among the kept boxes
  for (const t_PersonBox& b : i_Boxes) {
    if (!b.b_Kept) continue;
    const size_t k = a_Kept++;
    if (k >= i_TrackIds.size() || k >= i_FloorX.size() || k >= i_FloorY.size()) break;
    const int32_t a_Id = i_TrackIds[k];
    if (a_Id <= 0) continue;
    auto it = std::find_if(m_Tracks.begin(), m_Tracks.end(),
                           [a_Id](const track_mark& m) { return m.i_Id == a_Id; });
    if (it == m_Tracks.end()) {
      // Person numbers run on past the largest int32 by starting at 1
      // again: the ring has long forgotten the first ones by then.
      m_LastPerson = m_LastPerson == INT32_MAX ? 1 : m_LastPerson + 1;
      m_Tracks.push_back({a_Id, 0, 0, 0, m_LastPerson});
      it = m_Tracks.end() - 1;
    } else {
      it->l_SeenCall = m_Calls;
      const double dx = i_FloorX[k] - it->f_X, dy = i_FloorY[k] - it->f_Y;
      if (dx * dx + dy * dy < i_StretchM * i_StretchM) continue;
    }
    // A box that cannot be used leaves the mark where it was: the track
    // gives its observation at the next usable box.
    if (!usable(b)) {
      if (it->l_SeenCall == 0) m_Tracks.erase(it);
      continue;
    }
    it->f_X = i_FloorX[k];
    it->f_Y = i_FloorY[k];
    it->l_SeenCall = m_Calls;
    keep(b, it->i_Person);
  }
  m_Tracks.erase(std::remove_if(m_Tracks.begin(), m_Tracks.end(),
                                [this](const track_mark& m) {
                                  return m_Calls - m.l_SeenCall > k_ForgetAfterCalls;
                                }),
                 m_Tracks.end());
}

std::vector<t_HeadFoot> people_collector::get_recent(size_t i_Count) const {
  size_t a_N = std::min(i_Count, m_Count);
  std::vector<t_HeadFoot> a_Out;
  a_Out.reserve(a_N);
  size_t a_Start = (m_Next + m_Capacity - a_N) % m_Capacity;
  for (size_t i = 0; i < a_N; ++i) a_Out.push_back(m_Ring[(a_Start + i) % m_Capacity]);
  return a_Out;
}

std::vector<t_HeadFoot> people_collector::get_observations() const {
  return get_recent(m_Count);
}

void people_collector::clear() {
  m_Ring.clear();
  m_Next = 0;
  m_Count = 0;
  m_Total = 0;
  m_Tracks.clear();
}
