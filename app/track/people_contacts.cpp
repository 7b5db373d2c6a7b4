// Contact time between tracked people. See people_contacts.h.
#include "people_contacts.h"

#include <algorithm>
#include <cmath>

namespace {

// Packs both ids into one map key, the first in the high 32 bits. The order matters, so the lower
// id goes first: 3 and 7 give 3 * 2^32 + 7. The uint32_t casts keep a negative id's sign bits out
// of the other half.
uint64_t pair_key(int32_t i_A, int32_t i_B) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(i_A)) << 32) | static_cast<uint32_t>(i_B);
}

}  // namespace

t_ContactParams default_contact_params() {
  t_ContactParams p;
  p.f_DistanceM = 2.0;
  p.f_GapSeconds = 10.0;
  p.f_MaxStepSeconds = 2.0;
  p.f_ContactSeconds = 900.0;
  return p;
}

contact_tracker::contact_tracker(const t_ContactParams& i_Params)
    : m_Params(i_Params), m_LastTime(0), m_HasTime(false) {}

void contact_tracker::update(double i_Time, const std::vector<t_TrackPoint>& i_Tracks) {
  // Zero on the first cycle or when time steps back, and capped otherwise: with the default 2 s, a
  // 5 s stall adds 2 s.
  const double dt =
      m_HasTime ? std::min(std::max(0.0, i_Time - m_LastTime), m_Params.f_MaxStepSeconds) : 0.0;
  // Kept before m_LastTime moves on, because the loop below compares each pair's last contact with
  // it.
  const double a_Previous = m_LastTime;
  const bool a_HadPrevious = m_HasTime;
  m_LastTime = m_HasTime ? std::max(m_LastTime, i_Time) : i_Time;
  m_HasTime = true;

  const double limit2 = m_Params.f_DistanceM * m_Params.f_DistanceM;
  for (size_t a = 0; a < i_Tracks.size(); ++a) {
    for (size_t b = a + 1; b < i_Tracks.size(); ++b) {
      const double dx = i_Tracks[a].m_At.f_X - i_Tracks[b].m_At.f_X;
      const double dy = i_Tracks[a].m_At.f_Y - i_Tracks[b].m_At.f_Y;
      const double d2 = dx * dx + dy * dy;
      if (!(d2 <= limit2)) continue;
      const int32_t lo = std::min(i_Tracks[a].i_Id, i_Tracks[b].i_Id);
      const int32_t hi = std::max(i_Tracks[a].i_Id, i_Tracks[b].i_Id);
      const double d = std::sqrt(d2);
      auto found = m_Open.find(pair_key(lo, hi));
      if (found == m_Open.end()) {
        m_Open.emplace(pair_key(lo, hi), t_Contact{lo, hi, i_Time, i_Time, 0.0, d});
      } else {
        // The time between two cycles counts when the pair was within the
        // limit at both.
        t_Contact& c = found->second;
        // The exact comparison works because f_End and m_LastTime were copied from the same
        // i_Time; a pair that was apart last cycle has an older f_End and adds nothing for this
        // step.
        if (a_HadPrevious && c.f_End == a_Previous) c.f_Total += dt;
        c.f_End = i_Time;
        c.f_Closest = std::min(c.f_Closest, d);
      }
    }
  }

  // Close the pairs apart for longer than the gap, and those of a track that
  // ended.
  m_Live.clear();
  for (const t_TrackPoint& t : i_Tracks) m_Live[t.i_Id] = true;
  for (auto it = m_Open.begin(); it != m_Open.end();) {
    const t_Contact& c = it->second;
    const bool gone = !m_Live.count(c.i_IdA) || !m_Live.count(c.i_IdB);
    if (gone || i_Time - c.f_End > m_Params.f_GapSeconds) {
      // close copies the contact first, since c refers into the element that erase destroys.
      close(c);
      it = m_Open.erase(it);
    } else {
      ++it;
    }
  }
}

// The threshold is read at closing time, so a changed one also applies to contacts already open;
// shorter totals are dropped.
void contact_tracker::close(const t_Contact& i_Contact) {
  if (i_Contact.f_Total >= m_Params.f_ContactSeconds) m_Closed.push_back(i_Contact);
}

void contact_tracker::close_all() {
  std::vector<t_Contact> a_Open = open_contacts();
  // Closes in order of start instead of the longest-first order open_contacts returns.
  std::sort(a_Open.begin(), a_Open.end(),
            [](const t_Contact& a, const t_Contact& b) { return a.f_Start < b.f_Start; });
  for (const t_Contact& c : a_Open) close(c);
  m_Open.clear();
}

std::vector<t_Contact> contact_tracker::open_contacts() const {
  std::vector<t_Contact> a_Out;
  a_Out.reserve(m_Open.size());
  for (const auto& kv : m_Open) a_Out.push_back(kv.second);
  // Equal totals fall back to the ids, so that the hash map's order does not show.
  std::sort(a_Out.begin(), a_Out.end(), [](const t_Contact& a, const t_Contact& b) {
    if (a.f_Total != b.f_Total) return a.f_Total > b.f_Total;
    return a.i_IdA != b.i_IdA ? a.i_IdA < b.i_IdA : a.i_IdB < b.i_IdB;
  });
  return a_Out;
}

std::vector<t_Contact> contact_tracker::take_closed() {
  std::vector<t_Contact> a_Out;
  a_Out.swap(m_Closed);
  return a_Out;
}
