// Tracks of people on the floor. See people_tracker.h.
#include "people_tracker.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// The maps below are views on the track's own arrays, so writing through them changes the track.
// Row-major order puts element (r, c) at m_Cov[4 * r + c].
typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> Mat4;
typedef Eigen::Map<Eigen::Vector4d> StateMap;
typedef Eigen::Map<Mat4> CovMap;

// Predicts a track i_Dt seconds ahead (constant velocity, white
// acceleration noise of spread i_Q).
void predict(t_Track* op_Track, double i_Dt, double i_Q) {
  if (!(i_Dt > 0)) return;
  StateMap x(op_Track->m_State);
  CovMap P(op_Track->m_Cov);
  Mat4 F = Mat4::Identity();
  F(0, 2) = i_Dt;
  F(1, 3) = i_Dt;
  // An acceleration held for the step changes position by dt^2 / 2 and speed by dt, which gives
  // these products. With i_Q 1 and i_Dt 0.5 the variances are 0.015625 and 0.25, the covariance
  // 0.0625.
  const double q = i_Q * i_Q, t2 = i_Dt * i_Dt, t3 = t2 * i_Dt, t4 = t3 * i_Dt;
  Mat4 Q = Mat4::Zero();
  Q(0, 0) = Q(1, 1) = q * t4 / 4;
  Q(0, 2) = Q(2, 0) = Q(1, 3) = Q(3, 1) = q * t3 / 2;
  Q(2, 2) = Q(3, 3) = q * t2;
  x = F * x;
  P = F * P * F.transpose() + Q;
}

// The innovation of a position against a track's prediction: its
// covariance S and the position's squared Mahalanobis distance.
struct innovation {
  Eigen::Vector2d y;
  Eigen::Matrix2d S;
  double d2;
  double log_det;
};

// S is the position block of the track's covariance plus the measurement variance. A determinant
// that is not positive gives an infinite distance, which a finite gate rejects. With 0.0625 from
// each side, S is 0.125 per axis, and an offset of 0.5 along one axis gives d2 = 0.25 / 0.125 = 2.
innovation innovate(const t_Track& i_Track, const t_FloorPoint& i_Z, double i_R2) {
  innovation in;
  in.y = Eigen::Vector2d(i_Z.f_X - i_Track.m_State[0], i_Z.f_Y - i_Track.m_State[1]);
  in.S << i_Track.m_Cov[0] + i_R2, i_Track.m_Cov[1], i_Track.m_Cov[4], i_Track.m_Cov[5] + i_R2;
  const double det = in.S.determinant();
  in.d2 = det > 0 ? in.y.dot(in.S.inverse() * in.y) : std::numeric_limits<double>::infinity();
  in.log_det = det > 0 ? std::log(det) : 0;
  return in;
}

// Kalman update with a measured position. The gain uses only P's first two columns because only x
// and y are observed; speed is corrected through its covariance with position, which predict
// builds up. S must be invertible, which holds for pairs that passed the gate.
void correct(t_Track* op_Track, const t_FloorPoint& i_Z, double i_R2) {
  innovation in = innovate(*op_Track, i_Z, i_R2);
  StateMap x(op_Track->m_State);
  CovMap P(op_Track->m_Cov);
  Eigen::Matrix<double, 4, 2> K = P.leftCols<2>() * in.S.inverse();
  x += K * in.y;
  Mat4 KH = Mat4::Zero();
  KH.leftCols<2>() = K;
  Mat4 P1 = (Mat4::Identity() - KH) * P;
  // Averaging with the transpose keeps rounding from making the covariance asymmetric.
  P = (P1 + P1.transpose()) / 2;
}

// Union-find over tracks and positions, to split the cycle's assignment into
// independent groups (people far apart never compete).
int32_t find_root(std::vector<int32_t>& io_Parent, int32_t i) {
  while (io_Parent[i] != i) {
    io_Parent[i] = io_Parent[io_Parent[i]];
    i = io_Parent[i];
  }
  return i;
}

}  // namespace

t_TrackerParams default_tracker_params() {
  t_TrackerParams p;
  p.f_MeasurementSigma = 0.25;
  p.f_AccelerationSigma = 1.0;
  p.f_InitialSpeedSigma = 1.5;
  p.f_Gate = 13.8;  // 99.9 % of a true position
  p.f_MaxSpeed = 3.0;
  p.f_GateSlack = 0.5;
  p.i_ConfirmHits = 3;
  p.f_MaxCoastSeconds = 2.0;
  return p;
}

people_tracker::people_tracker(const t_TrackerParams& i_Params)
    : m_Params(i_Params), m_NextId(1), m_LastTime(0), m_HasTime(false) {}

// Returns one id per position, in the same order, 0 where no confirmed track took it. The track
// indices in a_TrackOf hold only until ended tracks are removed, so correction and the id lookup
// come before that and new tracks are appended last.
std::vector<int32_t> people_tracker::update(double i_Time,
                                            const std::vector<t_FloorPoint>& i_Positions) {
  const double dt = m_HasTime ? std::max(0.0, i_Time - m_LastTime) : 0.0;
  m_LastTime = m_HasTime ? std::max(m_LastTime, i_Time) : i_Time;
  m_HasTime = true;
  const double r2 = m_Params.f_MeasurementSigma * m_Params.f_MeasurementSigma;
  for (t_Track& t : m_Tracks) predict(&t, dt, m_Params.f_AccelerationSigma);

  // Costs of every gated pair: the negative log-likelihood of the position
  // under the track's prediction (up to a constant).
  const int32_t nt = static_cast<int32_t>(m_Tracks.size());
  const int32_t nd = static_cast<int32_t>(i_Positions.size());
  const double kForbidden = std::numeric_limits<double>::infinity();
  m_Cost.assign(static_cast<size_t>(nt) * nd, kForbidden);
  std::vector<int32_t> a_Parent(static_cast<size_t>(nt + nd));
  std::iota(a_Parent.begin(), a_Parent.end(), 0);
  for (int32_t i = 0; i < nt; ++i) {
    const t_Track& t = m_Tracks[i];
    // How far a person could have come since last seen; it bounds the search as a coasting track's
    // covariance grows. After 0.5 s with the defaults: 3.0 * 0.5 + 0.5 = 2.0.
    const double reach =
        m_Params.f_MaxSpeed * std::max(0.0, i_Time - t.f_LastSeen) + m_Params.f_GateSlack;
    for (int32_t j = 0; j < nd; ++j) {
      const double dx = i_Positions[j].f_X - t.m_State[0], dy = i_Positions[j].f_Y - t.m_State[1];
      if (dx * dx + dy * dy > reach * reach) continue;
      innovation in = innovate(t, i_Positions[j], r2);
      if (!(in.d2 <= m_Params.f_Gate)) continue;
      // log_det charges uncertain tracks: a wide S shrinks d2, and without this term a coasting
      // track could win a position from a well-followed one. The sum can be negative.
      m_Cost[static_cast<size_t>(i) * nd + j] = in.d2 + in.log_det;
      // Track i is node i and position j is node nt + j; one allowed pair is enough to join two
      // groups.
      a_Parent[find_root(a_Parent, i)] = find_root(a_Parent, nt + j);
    }
  }

  // The optimal assignment, group by group.
  std::vector<int32_t> a_TrackOf(static_cast<size_t>(nd), -1);
  std::vector<int32_t> a_Rows, a_Cols;
  std::vector<double> a_Sub;
  std::vector<bool> a_Done(static_cast<size_t>(nt + nd), false);
  for (int32_t i = 0; i < nt; ++i) {
    const int32_t root = find_root(a_Parent, i);
    if (a_Done[root]) continue;
    a_Done[root] = true;
    a_Rows.clear();
    a_Cols.clear();
    for (int32_t k = i; k < nt; ++k) {
      if (find_root(a_Parent, k) == root) a_Rows.push_back(k);
    }
    for (int32_t j = 0; j < nd; ++j) {
      if (find_root(a_Parent, nt + j) == root) a_Cols.push_back(j);
    }
    if (a_Cols.empty()) continue;
    // A lone pair shares a group only because it passed both gates, so there is nothing to solve.
    if (a_Rows.size() == 1 && a_Cols.size() == 1) {
      a_TrackOf[a_Cols[0]] = a_Rows[0];
      continue;
    }
    a_Sub.resize(a_Rows.size() * a_Cols.size());
    for (size_t r = 0; r < a_Rows.size(); ++r) {
      for (size_t c = 0; c < a_Cols.size(); ++c) {
        a_Sub[r * a_Cols.size() + c] = m_Cost[static_cast<size_t>(a_Rows[r]) * nd + a_Cols[c]];
      }
    }
    std::vector<int32_t> a_Pick = assign_min_cost(a_Sub, static_cast<int32_t>(a_Rows.size()),
                                                  static_cast<int32_t>(a_Cols.size()), kForbidden);
    for (size_t r = 0; r < a_Rows.size(); ++r) {
      if (a_Pick[r] >= 0) a_TrackOf[a_Cols[a_Pick[r]]] = a_Rows[r];
    }
  }

  // Update the tracks that were seen.
  m_Assigned.assign(static_cast<size_t>(nt), -1);
  for (int32_t j = 0; j < nd; ++j) {
    if (a_TrackOf[j] >= 0) m_Assigned[a_TrackOf[j]] = j;
  }
  for (int32_t i = 0; i < nt; ++i) {
    t_Track& t = m_Tracks[i];
    if (m_Assigned[i] < 0) {
      ++t.i_Misses;
    } else {
      correct(&t, i_Positions[m_Assigned[i]], r2);
      ++t.i_Hits;
      t.i_Misses = 0;
      t.f_LastSeen = i_Time;
      // Ids are handed out at confirmation, so a tentative track that vanishes uses none up.
      if (!t.b_Confirmed && t.i_Hits >= m_Params.i_ConfirmHits) {
        t.b_Confirmed = true;
        t.i_Id = m_NextId++;
      }
    }
    // For a missed track this is the prediction, so it moves on at its last speed.
    t.f_X = t.m_State[0];
    t.f_Y = t.m_State[1];
    t.f_VX = t.m_State[2];
    t.f_VY = t.m_State[3];
  }

  std::vector<int32_t> a_Ids(static_cast<size_t>(nd), 0);
  for (int32_t j = 0; j < nd; ++j) {
    if (a_TrackOf[j] >= 0) a_Ids[j] = m_Tracks[a_TrackOf[j]].i_Id;
  }

  // End the tentative tracks that were missed and the confirmed ones missed
  // for too long.
  size_t a_Keep = 0;
  for (size_t i = 0; i < m_Tracks.size(); ++i) {
    const t_Track& t = m_Tracks[i];
    // One miss ends a tentative track, so its hits must be consecutive. A confirmed one survives
    // up to and including f_MaxCoastSeconds, and only confirmed ones leave a record in m_Ended.
    const bool ends =
        t.i_Misses > 0 && (!t.b_Confirmed || i_Time - t.f_LastSeen > m_Params.f_MaxCoastSeconds);
    if (ends) {
      if (t.b_Confirmed) m_Ended.push_back({t.i_Id, t.f_FirstSeen, t.f_LastSeen});
      continue;
    }
    m_Tracks[a_Keep++] = t;
  }
  m_Tracks.resize(a_Keep);

  // A new track for every position left over.
  const double v2 = m_Params.f_InitialSpeedSigma * m_Params.f_InitialSpeedSigma;
  // Speed starts at 0 with variance v2, for later matches to correct. The first sighting counts as
  // a hit: with i_ConfirmHits 3, two more confirm the track.
  for (int32_t j = 0; j < nd; ++j) {
    if (a_TrackOf[j] >= 0) continue;
    t_Track t = {};
    t.m_State[0] = t.f_X = i_Positions[j].f_X;
    t.m_State[1] = t.f_Y = i_Positions[j].f_Y;
    t.m_Cov[0] = t.m_Cov[5] = r2;
    t.m_Cov[10] = t.m_Cov[15] = v2;
    t.f_FirstSeen = t.f_LastSeen = i_Time;
    t.i_Hits = 1;
    if (m_Params.i_ConfirmHits <= 1) {
      t.b_Confirmed = true;
      t.i_Id = m_NextId++;
      a_Ids[j] = t.i_Id;
    }
    m_Tracks.push_back(t);
  }
  return a_Ids;
}

std::vector<t_EndedTrack> people_tracker::take_ended() {
  std::vector<t_EndedTrack> a_Out;
  a_Out.swap(m_Ended);
  return a_Out;
}

// Confirmed tracks keep their relative order: ids 4, 9 and 12 become 1, 2 and 3. Records already
// in m_Ended keep their old ids.
void people_tracker::restart_ids() {
  std::vector<t_Track*> a_Confirmed;
  for (t_Track& t : m_Tracks) {
    if (t.b_Confirmed) a_Confirmed.push_back(&t);
  }
  std::sort(a_Confirmed.begin(), a_Confirmed.end(),
            [](const t_Track* a, const t_Track* b) { return a->i_Id < b->i_Id; });
  m_NextId = 1;
  for (t_Track* t : a_Confirmed) t->i_Id = m_NextId++;
}

// m_NextId carries on, so clearing does not restart the ids. Resetting m_HasTime lets the next
// cycle start at any time, even an earlier one; ended tracks not yet taken are discarded.
void people_tracker::clear() {
  m_Tracks.clear();
  m_Ended.clear();
  m_HasTime = false;
}

// Returns the column chosen for each row, or -1, from row-major costs. This is the Hungarian
// method with potentials: rows enter one at a time, each along a cheapest path that may move
// earlier rows to other columns.
std::vector<int32_t> assign_min_cost(const std::vector<double>& i_Cost, int32_t i_Rows,
                                     int32_t i_Cols, double i_Forbidden) {
  std::vector<int32_t> a_Result(static_cast<size_t>(std::max(i_Rows, 0)), -1);
  if (i_Rows <= 0 || i_Cols <= 0) return a_Result;
  // The method wants no more rows than columns: solve the transpose
  // otherwise.
  const bool transposed = i_Rows > i_Cols;
  const int32_t n = transposed ? i_Cols : i_Rows, m = transposed ? i_Rows : i_Cols;
  auto cost_at = [&](int32_t r, int32_t c) {
    return transposed ? i_Cost[static_cast<size_t>(c) * i_Cols + r]
                      : i_Cost[static_cast<size_t>(r) * i_Cols + c];
  };
  // Forbidden pairs cost more than any set of allowed ones, so that the
  // most allowed pairs win first; the allowed costs are shifted to start
  // at 0.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < m; ++c) {
      const double v = cost_at(r, c);
      if (v < i_Forbidden) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  }
  if (!(lo <= hi)) return a_Result;
  // Costs from -4 to 6 with n = 2 give (6 + 4 + 1) * 3 = 33, above the 20 that two allowed pairs
  // can reach after the shift.
  const double big = (hi - lo + 1) * (n + 1);
  std::vector<double> a(static_cast<size_t>(n) * m);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < m; ++c) {
      const double v = cost_at(r, c);
      a[static_cast<size_t>(r) * m + c] = v < i_Forbidden ? v - lo : big;
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0), v(m + 1, 0), minv(m + 1);
  // Rows and columns count from 1 here. p[j] is the row holding column j, 0 when free; column 0 is
  // artificial and holds the row being placed. way[j] is the column before j on the path.
  std::vector<int32_t> p(m + 1, 0), way(m + 1, 0);
  std::vector<char> used(m + 1);
  for (int32_t i = 1; i <= n; ++i) {
    p[0] = i;
    int32_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    // Extends the search to the nearest unused column until it reaches a free one, which exists
    // because n <= m.
    do {
      used[j0] = 1;
      const int32_t i0 = p[j0];
      double delta = inf;
      int32_t j1 = 0;
      for (int32_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = a[static_cast<size_t>(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials keeps reduced costs from going negative and those of matched pairs
      // at zero, which the next search step relies on.
      for (int32_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks the path back: each column takes the row of the one before it, and the first real
    // column gets the new row from column 0.
    do {
      const int32_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  for (int32_t j = 1; j <= m; ++j) {
    if (p[j] == 0) continue;
    const int32_t r = transposed ? j - 1 : p[j] - 1, c = transposed ? p[j] - 1 : j - 1;
    // A forbidden pair may have been picked to complete the matching; it is dropped here and its
    // row stays -1.
    if (i_Cost[static_cast<size_t>(r) * i_Cols + c] < i_Forbidden) a_Result[r] = c;
  }
  return a_Result;
}
