// Anonymous tracks of the people seen, cycle to cycle: a constant-velocity
// Kalman filter per track on the floor (metres), and per cycle the optimal
// assignment of the cycle's positions to the tracks' predictions within a
// gate. A track is tentative until seen a few cycles in a row, and a
// confirmed track that is missed coasts on its prediction for a short while,
// so that it takes the person back when seen again. Tracks are positions
// only; their numbers start again at 1 when restart_ids() is called (each
// day). Plain computation: no clock, no platform call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A position on the floor, metres.
typedef struct _t_FloorPoint {
  double f_X;
  double f_Y;
} t_FloorPoint;

typedef struct _t_TrackerParams {
  // Spread of a measured foot position (metres): box jitter of the detector.
  double f_MeasurementSigma;
  // Spread of a walker's acceleration (m/s^2): how fast a heading may change.
  double f_AccelerationSigma;
  // Spread of a new track's unknown speed (m/s).
  double f_InitialSpeedSigma;
  // Largest squared Mahalanobis distance of a position to a prediction that
  // may be assigned to it (chi-square with two degrees of freedom).
  double f_Gate;
  // And the largest plain distance: a walker's top speed times the time
  // since the track was last seen, plus f_GateSlack metres.
  double f_MaxSpeed;
  double f_GateSlack;
  // Cycles in a row a new track must be seen to become confirmed.
  int32_t i_ConfirmHits;
  // Seconds a confirmed track coasts without being seen before it ends.
  double f_MaxCoastSeconds;
} t_TrackerParams;

// The measured defaults (see docs/people-tracks.md).
t_TrackerParams default_tracker_params();

typedef struct _t_Track {
  int32_t i_Id;  // 0 while tentative
  double f_X;    // filtered position (metres) and velocity (m/s)
  double f_Y;
  double f_VX;
  double f_VY;
  double f_FirstSeen;  // seconds, the caller's clock
  double f_LastSeen;
  int32_t i_Hits;    // cycles seen
  int32_t i_Misses;  // cycles missed in a row
  bool b_Confirmed;
  // Kalman state (x, y, vx, vy) and its covariance, row-major.
  double m_State[4];
  double m_Cov[16];
} t_Track;

// A confirmed track that ended: when it was first and last seen.
typedef struct _t_EndedTrack {
  int32_t i_Id;
  double f_FirstSeen;
  double f_LastSeen;
} t_EndedTrack;

class people_tracker {
 public:
  explicit people_tracker(const t_TrackerParams& i_Params = default_tracker_params());

  // One cycle at time i_Time (seconds, non-decreasing): predicts every
  // track, assigns the positions, updates, starts tracks for the positions
  // left over and ends the tracks missed for too long. Returns, per
  // position, the id of its track (0 for a track not yet confirmed).
  std::vector<int32_t> update(double i_Time, const std::vector<t_FloorPoint>& i_Positions);

  // The live tracks (tentative and coasting ones too).
  const std::vector<t_Track>& tracks() const { return m_Tracks; }
  // The confirmed tracks that ended since the last call, oldest first.
  std::vector<t_EndedTrack> take_ended();
  // Numbers the confirmed tracks again from 1, in order of age; new ones go
  // on from there.
  void restart_ids();
  // Ends every track (nothing is reported as ended); the numbers go on.
  void clear();
  const t_TrackerParams& params() const { return m_Params; }

 private:
  t_TrackerParams m_Params;
  std::vector<t_Track> m_Tracks;
  std::vector<t_EndedTrack> m_Ended;
  int32_t m_NextId;
  double m_LastTime;
  bool m_HasTime;
  // Scratch of one cycle, kept so that steady cycles allocate nothing.
  std::vector<double> m_Cost;
  std::vector<int32_t> m_Assigned;
};

// Minimum-cost assignment of rows to columns (Hungarian method, O(n^2 m)) on
// a row-major i_Rows x i_Cols cost matrix; a cost of i_Forbidden or more
// means "never". Returns each row's column, or -1 when it gets none. Among
// the assignments with the most allowed pairs, the cheapest.
std::vector<int32_t> assign_min_cost(const std::vector<double>& i_Cost, int32_t i_Rows,
                                     int32_t i_Cols, double i_Forbidden);
