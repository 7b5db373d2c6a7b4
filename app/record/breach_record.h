// The breach record: a history of breach incidents and per-minute statistics
// (summed per hour and per day as they are written) in an SQLite database in the application's data
// folder. No images and nothing else that shows a person are kept: only times, counts, distances
// and floor positions in centimetres.
//
// The analysis cycle only hands its numbers over (note_*, memory only); a
// one-second timer on the main loop writes what gathered in one short
// transaction (flush). The database runs in WAL mode, so a process killed at
// any moment leaves every committed second on disk.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "social_distance_controller.h"

struct sqlite3;
struct sqlite3_stmt;

// The record's bounds: rows older than the retention go, and the oldest rows
// go first while the database is larger than the cap.
typedef struct _RecordSettings {
  int32_t i_RetentionDays;
  int64_t l_MaxBytes;
} RecordSettings;

// The defaults: 90 days, 50 MB.
RecordSettings default_record_settings();

// One floor position in centimetres, in the calibration's floor coordinates.
typedef struct _FloorPoint {
  int32_t x;
  int32_t y;
} FloorPoint;

// An incident as stored: from the start event to the stop event. end_ms is 0
// while the incident is still open; interrupted marks an incident that ended
// with the process instead of with a stop event.
typedef struct _IncidentRow {
  int64_t l_Id;
  int64_t l_StartMs;
  int64_t l_EndMs;
  int64_t l_LastMs;
  int32_t i_Peak;
  double d_MinDistanceCm;  // negative when no pair was measured
  bool b_Interrupted;
  std::vector<FloorPoint> a_Positions;
  int64_t l_PositionCount;  // the incident's positions, a_Positions may hold fewer
} IncidentRow;

// The statistics of one bucket (minute, hour or day, in UTC).
typedef struct _StatisticsRow {
  int64_t l_StartS;
  int64_t l_Cycles;
  int64_t l_InAreaSum;
  int32_t i_InAreaMax;
  int64_t l_BreachSum;
  int32_t i_BreachMax;
  int64_t l_BreachCycles;
  int64_t l_Incidents;
  int64_t l_People;       // tracked people seen in the bucket (stays that ended)
  double d_DwellMedianS;  // their median stay, seconds; negative when none
} StatisticsRow;

// A close contact as stored: two anonymous track numbers of the day, when
// the pair was first and last within the limit, its seconds within the
// limit and its closest distance.
typedef struct _ContactRow {
  int64_t l_Id;
  int32_t i_TrackA;
  int32_t i_TrackB;
  int64_t l_StartMs;
  int64_t l_EndMs;
  double d_TotalS;
  double d_ClosestCm;
} ContactRow;

class breach_record {
 public:
  breach_record();
  ~breach_record();

  // Opens (or creates) <i_Dir>/history.db. A file that does not open as a
  // database or fails its check is kept aside under a new name, with a
  // critical log line, and a fresh database is started. False (logged) when
  // no database can be opened; the record then stays closed and every other
  // operation does nothing.
  bool open(const std::string& i_Dir, const RecordSettings& i_Settings, int64_t i_NowMs);
  // Writes what is pending, ends an open incident as interrupted, closes.
  void close(int64_t i_NowMs);
  bool is_open() const { return m_Db != nullptr; }
  const std::string& path() const { return m_Path; }

  // From the analysis cycle, memory only. note_cycle takes the people in the
  // area of interest and the distance controller's floor positions and breach
  // flags of the cycle.
  // i_Breaching says whether the hysteresis counted the cycle as breaching.
  void note_cycle(int64_t i_NowMs, int32_t i_InArea, bool i_Breaching,
                  const std::vector<Vector3>& i_Floor, const std::vector<bool>& i_IsBreacher);
  void note_start(int64_t i_NowMs);
  void note_stop(int64_t i_NowMs);
  // A close contact that ended, and one tracked person's stay (first and
  // last seen), for the footfall and dwell of the statistics.
  void note_contact(const ContactRow& i_Contact);
  void note_visit(int32_t i_Track, int64_t i_FirstMs, int64_t i_LastMs);

  // Writes everything gathered since the last flush in one transaction, and
  // once a minute applies the retention and the size cap. False (logged)
  // when the write failed; the data then stays pending for the next flush.
  bool flush(int64_t i_NowMs);
  // Deletes rows older than the retention, then the oldest rows while the
  // database is larger than the cap.
  void prune(int64_t i_NowMs);

  // Queries: incidents that started in [from, to), newest first, at most
  // i_Limit (op_More tells whether more matched); statistics of the minutes
  // that begin in [from, to) per bucket of i_BucketS seconds (60, 3600,
  // 86400), with the incidents that started in each bucket. Buckets without
  // data are left out.
  // A page of incidents may continue one before it: only those ordered
  // after (i_AfterStartMs, i_AfterId) of the last one it held. A page stops
  // early, with op_More, once its rows would take about i_MaxBytes in an
  // answer; each row keeps at most i_MaxPositions positions, evenly spread
  // (l_PositionCount is how many the incident has).
  bool incidents(int64_t i_FromMs, int64_t i_ToMs, int32_t i_Limit,
                 std::vector<IncidentRow>* op_Rows, bool* op_More,
                 int64_t i_AfterStartMs = INT64_MAX, int64_t i_AfterId = INT64_MAX,
                 size_t i_MaxBytes = SIZE_MAX, size_t i_MaxPositions = SIZE_MAX);
  bool statistics(int64_t i_FromMs, int64_t i_ToMs, int32_t i_BucketS,
                  std::vector<StatisticsRow>* op_Rows);
  // Close contacts that started in [from, to), newest first, as incidents.
  bool contacts(int64_t i_FromMs, int64_t i_ToMs, int32_t i_Limit, std::vector<ContactRow>* op_Rows,
                bool* op_More);

  // Answers the HTTP actions get_incidents, get_contacts and get_statistics (header lines
  // included): JSON, or CSV with format=csv; 400 with a reason for bad
  // parameters, 503 when the record is not open.
  static bool is_action(const char* ip_Action);
  void answer(const char* ip_Action, GHashTable* ip_Params, int64_t i_NowMs,
              GDataOutputStream* ip_Dos);

 private:
  struct Minute {
    int64_t l_Minute = 0;  // Unix time / 60
    int64_t l_Cycles = 0;
    int64_t l_InAreaSum = 0;
    int32_t i_InAreaMax = 0;
    int64_t l_BreachSum = 0;
    int32_t i_BreachMax = 0;
    int64_t l_BreachCycles = 0;
  };
  struct Incident {
    int64_t l_Id = 0;  // 0 until written
    int64_t l_StartMs = 0;
    int64_t l_EndMs = 0;  // 0 while open
    int64_t l_LastMs = 0;
    int32_t i_Peak = 0;
    double d_MinDistanceCm = -1;
    bool b_Interrupted = false;
    bool b_Dirty = false;
    std::vector<std::pair<int64_t, FloorPoint>> a_NewPositions;  // (time, position), unwritten
  };

  int give_up(int i_Rc, std::string* op_Why);
  int check_file(std::string* op_Why);
  int open_file(std::string* op_Why);
  bool prepare_statements();
  void close_db();
  void keep_aside(const char* ip_Why);
  bool exec(const char* ip_Sql);
  sqlite3_stmt* prepare(const char* ip_Sql);
  bool write_minute(const Minute& i_Minute);
  bool write_incident(const Incident& i_Incident, int64_t* op_NewId);
  bool write_pending();
  bool add_to_rollups(int64_t i_Ms, const int64_t* ip_Values);
  bool rebuild_rollups(int64_t i_BeforeS);
  bool scan_minutes(int64_t i_FromMs, int64_t i_ToMs, int64_t i_PerBucket,
                    std::map<int64_t, StatisticsRow>* op_Buckets);
  int64_t used_bytes();
  void log_write_failure(const char* ip_What);

  sqlite3* m_Db;
  std::string m_Dir;
  std::string m_Path;
  RecordSettings m_Settings;

  Minute m_Minute;                // the current minute's counts since the last write
  std::vector<Minute> m_Minutes;  // finished minutes not yet written
  bool m_HasOpen;
  Incident m_Open;                 // the incident in progress
  std::vector<Incident> m_Closed;  // ended incidents not yet written
  int64_t m_LastSampleMs;
  int64_t m_LastPruneMs;
  bool m_FailureLogged;
  std::vector<Vector3> m_Breachers;       // scratch of note_cycle
  std::vector<ContactRow> m_NewContacts;  // not yet written
  struct Visit {
    int32_t i_Track;
    int64_t l_FirstMs;
    int64_t l_LastMs;
  };
  std::vector<Visit> m_NewVisits;  // not yet written
  bool write_tracks();

  sqlite3_stmt* m_UpsertMinute;
  sqlite3_stmt* m_InsertIncident;
  sqlite3_stmt* m_UpdateIncident;
  sqlite3_stmt* m_InsertPosition;
  sqlite3_stmt* m_UpsertRollups[2];  // hours, days
};
