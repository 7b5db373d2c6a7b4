// The ring of head and foot points. See people_collector.h.
#include "people_collector.h"

#include <algorithm>

people_collector::people_collector(size_t i_Capacity)
    : m_Capacity(std::max<size_t>(i_Capacity, 1)), m_Next(0), m_Count(0), m_Total(0) {}

void people_collector::add_boxes(const std::vector<t_PersonBox>& i_Boxes) {
  for (const t_PersonBox& b : i_Boxes) {
    if (!b.b_Kept || b.b_AtEdge || b.b_Overlapped || !(b.f_Bottom > b.f_Top)) continue;
    float a_X = (b.f_Left + b.f_Right) / 2.0f;
    t_HeadFoot a_Obs = {a_X, b.f_Bottom, a_X, b.f_Top};
    if (m_Ring.size() < m_Capacity) {
      m_Ring.push_back(a_Obs);
    } else {
      m_Ring[m_Next] = a_Obs;
    }
    m_Next = (m_Next + 1) % m_Capacity;
    m_Count = std::min(m_Count + 1, m_Capacity);
    ++m_Total;
  }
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
}
