// The breach record (see breach_record.h).
#include "breach_record.h"

#include <glib/gstdio.h>
#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace {

// The database's base name. breach_record::open() joins it to the directory, and SQLite keeps its
// "-wal" and "-shm" companions beside it under the same name, which is why keep_aside() moves
// those too.
const char* const kFileName = "history.db";

// Bounds of what piles up in memory while the database cannot be written.
const size_t kMaxPendingMinutes = 24 * 60;
// Counts ended incidents waiting for a write. At the bound note_stop() drops the oldest one to
// make room, so a long write failure loses the earliest incidents first.
const size_t kMaxPendingIncidents = 1000;
// Counts points, not samples, and applies to the open incident alone: one point is one person at
// one sampled second. With five people in breach per sample, 10000 points last 2000 seconds. Past
// the bound no further positions are taken, while the incident's peak and smallest distance go on
// being updated.
const size_t kMaxPendingPositions = 10000;

// Query limits of the HTTP actions.
const int32_t kDefaultLimit = 1000;
// The highest `limit` a request may name. The queries fetch one row more than the limit to learn
// whether anything follows, so at most 10001 rows are stepped for a page.
const int32_t kMaxLimit = 10000;
// A page of incidents stops at about this many bytes (the rest follows with
// `after`), and an incident shows at most this many positions: no answer
// keeps the main loop long or builds megabytes.
const size_t kMaxPageBytes = 256 * 1024;
// Caps what one incident adds to a page. By the estimate in incidents() a full row counts 200 + 64
// * 12 = 968 bytes, so a page of such rows passes 256 KiB at the 271st row and stops there.
const size_t kMaxAnswerPositions = 64;
// Checked against range divided by bucket length before the query runs. A 35-day range by the
// minute is 50400 buckets and is refused; the same range by the hour is 840 and passes.
const int64_t kMaxBuckets = 50000;
const int64_t kDayMs = 86400000;
// The latest time accepted in a request: the end of the year 9999.
const int64_t kMaxTimeS = 253402300799;

// Run on each open for writing, so every statement must be harmless on a file that already has its
// tables. A null end_ms marks an incident that has not ended, and a null min_distance_cm one for
// which no distance was measured. The n column tells apart the people of one sample, who share the
// same t_ms.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS incidents("
    "  id INTEGER PRIMARY KEY,"
    "  start_ms INTEGER NOT NULL,"
    "  end_ms INTEGER,"
    "  last_ms INTEGER NOT NULL,"
    "  peak INTEGER NOT NULL,"
    "  min_distance_cm REAL,"
    "  interrupted INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS incidents_start ON incidents(start_ms);"
    "CREATE TABLE IF NOT EXISTS positions("
    "  incident_id INTEGER NOT NULL,"
    "  t_ms INTEGER NOT NULL,"
    "  n INTEGER NOT NULL,"
    "  x_cm INTEGER NOT NULL,"
    "  y_cm INTEGER NOT NULL,"
    "  PRIMARY KEY(incident_id, t_ms, n)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS minutes("
    "  minute INTEGER PRIMARY KEY,"
    "  cycles INTEGER NOT NULL,"
    "  in_area_sum INTEGER NOT NULL,"
    "  in_area_max INTEGER NOT NULL,"
    "  breach_sum INTEGER NOT NULL,"
    "  breach_max INTEGER NOT NULL,"
    "  breach_cycles INTEGER NOT NULL) WITHOUT ROWID;"
    // Tracks: close contacts (few, so without an index: a page less) and
    // the stays of tracked people. Only written through statements
    // prepared at use, so that a record from before these tables opens and
    // gets them.
    "CREATE TABLE IF NOT EXISTS contacts("
    "  id INTEGER PRIMARY KEY,"
    "  track_a INTEGER NOT NULL,"
    "  track_b INTEGER NOT NULL,"
    "  start_ms INTEGER NOT NULL,"
    "  end_ms INTEGER NOT NULL,"
    "  total_s REAL NOT NULL,"
    "  closest_cm REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS visits("
    "  first_ms INTEGER NOT NULL,"
    "  track INTEGER NOT NULL,"
    "  last_ms INTEGER NOT NULL,"
    "  PRIMARY KEY(first_ms, track)) WITHOUT ROWID;";
// Contacts and stays held in memory while the record cannot be written.
const size_t kMaxPendingTracks = 10000;

// Adds to a row that may already exist, because the running minute is written in slices: 10 cycles
// in one write and 12 in the next leave 22 in the row. Sums add up and maxima take the larger
// value, so the slices give the same row as one write at the end of the minute would. A slice must
// therefore be written exactly once.
const char* const kUpsertMinute =
    "INSERT INTO minutes(minute, cycles, in_area_sum, in_area_max, breach_sum, breach_max,"
    " breach_cycles) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT(minute) DO UPDATE SET cycles = cycles + excluded.cycles,"
    " in_area_sum = in_area_sum + excluded.in_area_sum,"
    " in_area_max = max(in_area_max, excluded.in_area_max),"
    " breach_sum = breach_sum + excluded.breach_sum,"
    " breach_max = max(breach_max, excluded.breach_max),"
    " breach_cycles = breach_cycles + excluded.breach_cycles";
// Parameters 2 to 6 mean the same here as in the update below, which lets write_incident() bind
// both statements with one piece of code. Keep the two numberings in step.
const char* const kInsertIncident =
    "INSERT INTO incidents(start_ms, end_ms, last_ms, peak, min_distance_cm, interrupted)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
// Here ?1 is the row id instead of the start time. The start is left out because it does not
// change after the insert, and the roll-ups have already counted the incident in the bucket of
// that start.
const char* const kUpdateIncident =
    "UPDATE incidents SET end_ms = ?2, last_ms = ?3, peak = ?4, min_distance_cm = ?5,"
    " interrupted = ?6 WHERE id = ?1";
// OR REPLACE lets a repeated key, such as the same millisecond coming round again after the clock
// was set back, overwrite the old point. A plain INSERT would fail on it and with it the whole
// transaction of write_pending().
const char* const kInsertPosition =
    "INSERT OR REPLACE INTO positions(incident_id, t_ms, n, x_cm, y_cm)"
    " VALUES(?1, ?2, ?3, ?4, ?5)";

// The stored roll-ups: the minutes' counts and the incidents that started,
// summed per hour and per day (UTC) as the minutes are written, so that
// statistics by hour or day read one row a bucket instead of every minute.
// A new count is one more entry in kRollupColumns (and a column of the
// minutes or of the incidents to build it from).
struct Rollup {
  // The table name goes into the SQL text unescaped, so it must be a plain identifier.
  const char* ip_Table;
  int64_t l_Seconds;
};
// The lengths must be whole minutes, because the rebuild divides them by 60. They must also divide
// a day, because prune() rebuilds up to a midnight and that has to be a bucket boundary in both
// tables. A further entry needs a larger m_UpsertRollups too, which the constructor asserts.
const Rollup kRollups[] = {{"hours", 3600}, {"days", 86400}};
const size_t kRollupCount = sizeof kRollups / sizeof kRollups[0];

// One entry drives the table definition, the upsert, the rebuild and the query alike. A minute and
// an incident each supply a value for every column; where one of them has nothing to say it
// supplies 0, which changes neither a sum nor a maximum of counts.
struct RollupColumn {
  const char* ip_Name;
  bool b_Max;                 // combined with max(), else summed
  const char* ip_FromMinute;  // its value in a minute row
  int64_t l_PerIncident;      // what an incident that starts in the bucket adds
};
// The order is part of the contract: write_minute() lists its values in it, and statistics() reads
// the result columns by position. The last entry takes the literal 0 from a minute and 1 from an
// incident, so incidents are counted from their own table.
const RollupColumn kRollupColumns[] = {
    {"cycles", false, "cycles", 0},
    {"in_area_sum", false, "in_area_sum", 0},
    {"in_area_max", true, "in_area_max", 0},
    {"breach_sum", false, "breach_sum", 0},
    {"breach_max", true, "breach_max", 0},
    {"breach_cycles", false, "breach_cycles", 0},
    {"incidents", false, "0", 1},
};
const size_t kRollupColumnCount = sizeof kRollupColumns / sizeof kRollupColumns[0];

// The record's layout: 1 added the roll-ups (a file without them is built up
// from its minutes and incidents when it opens).
const int kRecordVersion = 1;

// For the first roll-up this gives "CREATE TABLE IF NOT EXISTS hours(start_s INTEGER PRIMARY KEY,
// cycles INTEGER NOT NULL, ...) WITHOUT ROWID". An existing table is left as it is, so a new entry
// in kRollupColumns does not reach older files through this statement alone.
std::string rollup_schema(const Rollup& i_Rollup) {
  std::string a_Sql = std::string("CREATE TABLE IF NOT EXISTS ") + i_Rollup.ip_Table +
                      "(start_s INTEGER PRIMARY KEY";
  for (const RollupColumn& c : kRollupColumns)
    a_Sql += std::string(", ") + c.ip_Name + " INTEGER NOT NULL";
  return a_Sql + ") WITHOUT ROWID";
}

// Adds ?2.. (one value per column) to the bucket that starts at ?1.
std::string rollup_upsert(const Rollup& i_Rollup) {
  std::string a_Names = "start_s", a_Values = "?1", a_Updates;
  // Column i is bound as parameter i + 2, since ?1 is the bucket start; add_to_rollups() binds by
  // the same rule. The generated update reads "cycles = cycles + excluded.cycles" for a sum and
  // "in_area_max = max(in_area_max, excluded.in_area_max)" for a maximum.
  for (size_t i = 0; i < kRollupColumnCount; ++i) {
    const RollupColumn& c = kRollupColumns[i];
    std::string n = c.ip_Name;
    a_Names += ", " + n;
    a_Values += ", ?" + std::to_string(i + 2);
    a_Updates += (i == 0 ? "" : ", ") + n + " = " +
                 (c.b_Max ? "max(" + n + ", excluded." + n + ")" : n + " + excluded." + n);
  }
  return std::string("INSERT INTO ") + i_Rollup.ip_Table + "(" + a_Names + ") VALUES(" + a_Values +
         ") ON CONFLICT(start_s) DO UPDATE SET " + a_Updates;
}

// Builds every bucket that starts before ?1 (Unix seconds) anew from the
// minutes and incidents that are left: two statements.
std::vector<std::string> rollup_rebuild(const Rollup& i_Rollup) {
  // The bucket length in the units of the two source tables: an hour is 60 for the minutes and
  // 3600000 for the incidents, which are stored in milliseconds.
  std::string p = std::to_string(i_Rollup.l_Seconds / 60),
              pms = std::to_string(i_Rollup.l_Seconds * 1000);
  std::string a_Names, a_Combined, a_Minute, a_Incident;
  for (size_t i = 0; i < kRollupColumnCount; ++i) {
    const RollupColumn& c = kRollupColumns[i];
    std::string n = c.ip_Name, sep = i == 0 ? "" : ", ";
    a_Names += ", " + n;
    // With one argument max() is SQLite's aggregate over the group. The two-argument max() in the
    // upsert is the scalar function, so the two texts are not interchangeable.
    a_Combined += ", " + std::string(c.b_Max ? "max(" : "sum(") + n + ")";
    // The minutes come first in the UNION ALL, and a compound select takes its column names from
    // its first part. The incident values below need no names but must stay in the same order.
    a_Minute += ", " + std::string(c.ip_FromMinute) + " AS " + n;
    a_Incident += ", " + std::to_string(c.l_PerIncident);
  }
  // Bucket starts rounded down, negative times included.
  std::string a_MinuteStart = "(minute - ((minute % " + p + ") + " + p + ") % " + p + ") * 60";
  std::string a_IncidentStart =
      "(start_ms - ((start_ms % " + pms + ") + " + pms + ") % " + pms + ") / 1000";
  std::string t = i_Rollup.ip_Table;
  // The delete must run before the insert, which has no conflict clause and would fail on a bucket
  // still in the table. ?1 must lie on a bucket boundary or beyond all data: otherwise the last
  // bucket would be deleted whole but rebuilt from a part of its minutes.
  return {"DELETE FROM " + t + " WHERE start_s < ?1",
          "INSERT INTO " + t + "(start_s" + a_Names + ") SELECT b" + a_Combined + " FROM (SELECT " +
              a_MinuteStart + " AS b" + a_Minute +
              " FROM minutes WHERE minute < ?1 / 60 UNION ALL SELECT " + a_IncidentStart +
              a_Incident + " FROM incidents WHERE start_ms < ?1 * 1000) GROUP BY b"};
}

// Rounds towards minus infinity, where C++ division rounds towards zero, so that times before 1970
// fall in the bucket they belong to. floor_div(-90000, 60000) first gets -1, sees a remainder and
// differing signs, and returns -2.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Gives the first bucket or minute that begins at or after a time: 90001 ms in minutes is
// -floor_div(-90001, 60000) = 2, while 120000 ms gives exactly 2. It relies on -a being
// representable.
int64_t ceil_div(int64_t a, int64_t b) {
  return -floor_div(-a, b);
}

// "2026-12-18T20:00:00.123Z" (with_ms) or "2026-12-18T20:00:00Z", in UTC.
std::string iso_time(int64_t i_Ms, bool i_WithMs) {
  // Rounding down keeps the millisecond part between 0 and 999 for times before 1970 as well: -1
  // ms becomes second -1 plus 999 ms, not second 0 with a negative fraction.
  time_t a_Seconds = static_cast<time_t>(floor_div(i_Ms, 1000));
  struct tm a_Tm;
  if (gmtime_r(&a_Seconds, &a_Tm) == nullptr) return "";
  char a_Text[32];
  size_t n = strftime(a_Text, sizeof a_Text, "%Y-%m-%dT%H:%M:%S", &a_Tm);
  if (i_WithMs) {
    // time_t is 32 bits on the camera: multiply in 64.
    snprintf(a_Text + n, sizeof a_Text - n, ".%03dZ",
             static_cast<int>(i_Ms - static_cast<int64_t>(a_Seconds) * 1000));
  } else {
    snprintf(a_Text + n, sizeof a_Text - n, "Z");
  }
  return a_Text;
}

// Stores NULL for a missing value, so that the queries can tell it with IS NULL instead of a
// reserved number.
void bind_optional_int(sqlite3_stmt* ip_Stmt, int i_Index, int64_t i_Value, bool i_Present) {
  if (i_Present) {
    sqlite3_bind_int64(ip_Stmt, i_Index, i_Value);
  } else {
    sqlite3_bind_null(ip_Stmt, i_Index);
  }
}

// A time parameter: Unix seconds (digits only) or an ISO 8601 date and time
// (UTC unless it names its zone). False with a reason otherwise.
bool read_time(const char* ip_Key, const char* ip_Text, int64_t* op_Ms, std::string* op_Reason) {
  // An empty text does not count as digits. It goes on to the ISO 8601 parser and is refused
  // there.
  bool a_Digits = *ip_Text != '\0';
  for (const char* p = ip_Text; *p != '\0'; ++p) {
    if (!g_ascii_isdigit(*p)) a_Digits = false;
  }
  if (a_Digits) {
    // Leading zeros do not count towards the length.
    const char* ap_Significant = ip_Text;
    while (ap_Significant[0] == '0' && ap_Significant[1] != '\0') ++ap_Significant;
    // The largest accepted time has 12 digits, so anything longer is out of range without being
    // converted. Within the bound the value times 1000 fits 64 bits easily.
    if (strlen(ap_Significant) > 12 || g_ascii_strtoll(ap_Significant, nullptr, 10) > kMaxTimeS) {
      *op_Reason = std::string("Bad Request: ") + ip_Key + " is out of range";
      return false;
    }
    *op_Ms = g_ascii_strtoll(ap_Significant, nullptr, 10) * 1000;
    return true;
  }
  // The zone given here counts only if the text names none; an offset in the text wins. The
  // date-time keeps what it needs of the zone, so this reference can go at once, before the result
  // is looked at.
  GTimeZone* ap_Utc = g_time_zone_new_utc();
  GDateTime* ap_Time = g_date_time_new_from_iso8601(ip_Text, ap_Utc);
  g_time_zone_unref(ap_Utc);
  if (ap_Time == nullptr) {
    *op_Reason = std::string("Bad Request: ") + ip_Key +
                 " is neither Unix seconds nor an ISO 8601 date and time";
    return false;
  }
  int64_t a_Seconds = g_date_time_to_unix(ap_Time);
  int64_t a_Ms = a_Seconds * 1000 + g_date_time_get_microsecond(ap_Time) / 1000;
  g_date_time_unref(ap_Time);
  // Times before 1970 are refused here as the digits form refuses them by having no sign, so both
  // spellings accept the same range. The date-time has already been released, so the early return
  // leaks nothing.
  if (a_Seconds < 0 || a_Seconds > kMaxTimeS) {
    *op_Reason = std::string("Bad Request: ") + ip_Key + " is out of range";
    return false;
  }
  *op_Ms = a_Ms;
  return true;
}

// The text belongs to the table and must not be freed. A null result means the parameter was not
// given.
const char* lookup(GHashTable* ip_Params, const char* ip_Key) {
  return static_cast<const char*>(g_hash_table_lookup(ip_Params, ip_Key));
}

// A page cursor "<start ms>.<id>": two runs of at most 18 digits.
bool read_cursor(const char* ip_Text, int64_t* op_StartMs, int64_t* op_Id) {
  int64_t a_Parts[2] = {0, 0};
  const char* p = ip_Text;
  for (int i = 0; i < 2; ++i) {
    int a_Digits = 0;
    while (g_ascii_isdigit(*p) && a_Digits < 18)
      a_Parts[i] = a_Parts[i] * 10 + (*p++ - '0'), ++a_Digits;
    if (a_Digits == 0 || *p != (i == 0 ? '.' : '\0')) return false;
    if (i == 0) ++p;
  }
  *op_StartMs = a_Parts[0];
  *op_Id = a_Parts[1];
  return true;
}

// The common parameters: from and to (default: the last 24 hours up to now)
// and format (json or csv).
bool read_range(GHashTable* ip_Params, int64_t i_NowMs, int64_t* op_FromMs, int64_t* op_ToMs,
                bool* op_Csv, std::string* op_Reason) {
  const char* ap_From = lookup(ip_Params, "from");
  const char* ap_To = lookup(ip_Params, "to");
  const char* ap_Format = lookup(ip_Params, "format");
  *op_ToMs = i_NowMs;
  // `to` has to be settled before `from`, whose default is 24 hours before `to` and not before
  // now. A request that gives just an old `to` thus gets the day that ended then.
  if (ap_To != nullptr && !read_time("to", ap_To, op_ToMs, op_Reason)) return false;
  *op_FromMs = *op_ToMs - kDayMs;
  if (ap_From != nullptr && !read_time("from", ap_From, op_FromMs, op_Reason)) return false;
  // Equal times pass and give an empty range, since the queries include `from` and leave out `to`.
  if (*op_FromMs > *op_ToMs) {
    *op_Reason = "Bad Request: from is later than to";
    return false;
  }
  *op_Csv = false;
  if (ap_Format != nullptr) {
    if (g_strcmp0(ap_Format, "csv") == 0) {
      *op_Csv = true;
    } else if (g_strcmp0(ap_Format, "json") != 0) {
      *op_Reason = "Bad Request: format is neither json nor csv";
      return false;
    }
  }
  return true;
}

// The text is written up to its terminating zero, and the result of the write is not reported. A
// client that has gone away therefore does not disturb the callers.
void put(GDataOutputStream* ip_Dos, const char* ip_Text) {
  g_data_output_stream_put_string(ip_Dos, ip_Text, nullptr, nullptr);
}

// The blank line ends the headers, so the reason becomes the body. It is passed as an argument and
// not as the format, which keeps percent signs in it literal.
void answer_error(GDataOutputStream* ip_Dos, const char* ip_Status, const std::string& i_Reason) {
  gchar* a_Text = g_strdup_printf("Content-Type: text/plain\r\nStatus: %s\r\n\r\n%s", ip_Status,
                                  i_Reason.c_str());
  put(ip_Dos, a_Text);
  g_free(a_Text);
}

void answer_body(GDataOutputStream* ip_Dos, bool i_Csv, const char* ip_FileName, GString* ip_Body) {
  gchar* a_Head =
      i_Csv ? g_strdup_printf(
                  "Content-Type: text/csv; charset=utf-8\r\nContent-Disposition: attachment; "
                  "filename=\"%s.csv\"\r\nStatus: 200 OK\r\n\r\n",
                  ip_FileName)
            : g_strdup("Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n");
  put(ip_Dos, a_Head);
  g_free(a_Head);
  put(ip_Dos, ip_Body->str);
}

// A mean with three decimals; 0 for no cycles.
double mean(int64_t i_Sum, int64_t i_Count) {
  // A bucket can have incidents or visits but no cycles, so the count of 0 does occur here.
  return i_Count > 0 ? static_cast<double>(i_Sum) / static_cast<double>(i_Count) : 0.0;
}

}  // namespace

// The two limits work together in prune(): age is applied first, then the size cap may remove
// younger data as well.
RecordSettings default_record_settings() {
  RecordSettings a_Settings;
  a_Settings.i_RetentionDays = 90;
  a_Settings.l_MaxBytes = 50LL * 1024 * 1024;
  return a_Settings;
}

// Starts without a database. Until open() succeeds, m_Db stays null and the note functions return
// at once, so a caller may go on reporting cycles when the record could not be opened.
breach_record::breach_record()
    : m_Db(nullptr),
      m_Settings(default_record_settings()),
      m_Minute(),
      m_HasOpen(false),
      m_Open(),
      m_LastSampleMs(0),
      m_LastPruneMs(0),
      m_FailureLogged(false),
      m_UpsertMinute(nullptr),
      m_InsertIncident(nullptr),
      m_UpdateIncident(nullptr),
      m_InsertPosition(nullptr),
      m_UpsertRollups{nullptr, nullptr} {
  static_assert(sizeof m_UpsertRollups / sizeof m_UpsertRollups[0] == kRollupCount,
                "one statement per roll-up");
}

// Releases the handles without writing. What was gathered since the last write is saved by
// close(), which has to be called before destruction.
breach_record::~breach_record() {
  close_db();
}

// Runs one or several statements and drops the rows they return. It needs an open handle. Queries
// whose result matters go through prepare() instead.
bool breach_record::exec(const char* ip_Sql) {
  return sqlite3_exec(m_Db, ip_Sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns null when the text does not compile, with the reason left in the handle for
// sqlite3_errmsg(). Otherwise the caller owns the statement and must finalize it, or store it in a
// member that close_db() finalizes.
sqlite3_stmt* breach_record::prepare(const char* ip_Sql) {
  sqlite3_stmt* ap_Stmt = nullptr;
  if (sqlite3_prepare_v2(m_Db, ip_Sql, -1, &ap_Stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(ap_Stmt);
    return nullptr;
  }
  return ap_Stmt;
}

void breach_record::close_db() {
  sqlite3_stmt** a_Stmts[] = {&m_UpsertMinute, &m_InsertIncident, &m_UpdateIncident,
                              &m_InsertPosition};
  // Statements go before the handle, because sqlite3_close_v2() puts off the real closing while
  // statements are left, and keep_aside() renames the file right after this. Finalizing null does
  // nothing, so the function can run after a partly failed open, or twice.
  for (sqlite3_stmt** p : a_Stmts) {
    sqlite3_finalize(*p);
    *p = nullptr;
  }
  for (sqlite3_stmt*& p : m_UpsertRollups) {
    sqlite3_finalize(p);
    p = nullptr;
  }
  if (m_Db != nullptr) {
    sqlite3_close_v2(m_Db);
    m_Db = nullptr;
  }
}

// Moves the database (and its WAL and shared-memory files) aside under
// "<file>.unreadable-<UTC time>-<pid>", as the parameter store does with an
// unreadable file.
void breach_record::keep_aside(const char* ip_Why) {
  // The handle must be closed before the files move, otherwise SQLite would go on working on the
  // renamed database.
  close_db();
  GDateTime* ap_Now = g_date_time_new_now_utc();
  gchar* a_Stamp = g_date_time_format(ap_Now, "%Y%m%dT%H%M%SZ");
  g_date_time_unref(ap_Now);
  std::string a_Aside = m_Path + ".unreadable-" + a_Stamp + "-" + std::to_string(getpid());
  g_free(a_Stamp);
  // A missing database file is no obstacle, since its place is free for a new one either way. The
  // companion files are still looked for below.
  if (g_rename(m_Path.c_str(), a_Aside.c_str()) != 0 && errno != ENOENT) {
    syslog(LOG_CRIT,
           "breach_record: the record %s is unreadable (%s) and cannot be moved aside: %s",
           m_Path.c_str(), ip_Why, g_strerror(errno));
    return;
  }
  // These must move with the database. A "-wal" left behind would stand beside the new empty file
  // under the name SQLite looks for when it opens it, and the copy set aside would lack its latest
  // transactions.
  for (const char* a_Suffix : {"-wal", "-shm"}) {
    std::string a_From = m_Path + a_Suffix;
    if (g_file_test(a_From.c_str(), G_FILE_TEST_EXISTS)) {
      g_rename(a_From.c_str(), (a_Aside + a_Suffix).c_str());
    }
  }
  syslog(LOG_CRIT,
         "breach_record: the record %s is unreadable (%s); kept it as %s and started an "
         "empty record",
         m_Path.c_str(), ip_Why, a_Aside.c_str());
}

// Overwrites the members without finalizing them, so it may run once per open handle, with
// close_db() in between. Success also proves that the incident, position and minute tables exist
// with the columns used here. The roll-up statements are prepared apart from these, because older
// files do not have their tables yet.
bool breach_record::prepare_statements() {
  m_UpsertMinute = prepare(kUpsertMinute);
  m_InsertIncident = prepare(kInsertIncident);
  m_UpdateIncident = prepare(kUpdateIncident);
  m_InsertPosition = prepare(kInsertPosition);
  return m_UpsertMinute != nullptr && m_InsertIncident != nullptr && m_UpdateIncident != nullptr &&
         m_InsertPosition != nullptr;
}

// Closes the handle after a failure with `i_Rc`: 0 when the file is
// unreadable (worth moving aside), -1 for any other failure.
int breach_record::give_up(int i_Rc, std::string* op_Why) {
  *op_Why = m_Db != nullptr ? sqlite3_errmsg(m_Db) : sqlite3_errstr(i_Rc);
  // Extended result codes carry the primary code in their low byte: 267 & 0xff is 11,
  // SQLITE_CORRUPT. Without the mask such a variant would be taken for an ordinary failure and the
  // damaged file would not be moved aside.
  int a_Primary = i_Rc & 0xff;
  close_db();
  return a_Primary == SQLITE_NOTADB || a_Primary == SQLITE_CORRUPT ? 0 : -1;
}

// Checks the file as it is, read-only and without a checkpoint on close,
// so that a damaged file and its -wal/-shm are left untouched for moving
// aside: 1 sound (or absent), 0 unreadable, -1 failed otherwise.
int breach_record::check_file(std::string* op_Why) {
  // An absent file passes, and open_file() creates it. Opening it read-only here would fail
  // instead.
  if (!g_file_test(m_Path.c_str(), G_FILE_TEST_EXISTS)) return 1;
  int a_Rc = sqlite3_open_v2(m_Path.c_str(), &m_Db, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it has to be closed; null is
  // left only when none could be allocated. The setting comes before any early return, because
  // each of those closes the handle.
  if (m_Db != nullptr) sqlite3_db_config(m_Db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto failed = [&](int i_Rc) { return give_up(i_Rc, op_Why); };
  if (a_Rc != SQLITE_OK) return failed(a_Rc);
  sqlite3_stmt* ap_Check = prepare("PRAGMA quick_check");
  if (ap_Check == nullptr) return failed(sqlite3_errcode(m_Db));
  a_Rc = sqlite3_step(ap_Check);
  // Copied into a string because the column text dies with the statement, which is finalized
  // before the result is judged.
  std::string a_Result =
      a_Rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(ap_Check, 0)) : "";
  sqlite3_finalize(ap_Check);
  if (a_Rc != SQLITE_ROW) return failed(a_Rc);
  if (a_Result != "ok") {
    *op_Why = "integrity check: " + a_Result;
    close_db();
    return 0;
  }
  // A database that holds tables must hold ours: the statements this
  // record writes with must compile.
  sqlite3_stmt* ap_Count = prepare("SELECT count(*) FROM sqlite_master");
  // If the count cannot be read the file is taken as not empty, which leads to the stricter test
  // below.
  bool a_Empty = ap_Count != nullptr && sqlite3_step(ap_Count) == SQLITE_ROW &&
                 sqlite3_column_int(ap_Count, 0) == 0;
  sqlite3_finalize(ap_Count);
  int a_Res = 1;
  if (!a_Empty && !prepare_statements()) {
    *op_Why = std::string("unexpected tables: ") + sqlite3_errmsg(m_Db);
    a_Res = 0;
  }
  // The statements prepared above served only as a test on the read-only handle. Everything is
  // released so that open_file() starts with null members and no second connection holds the file.
  close_db();
  return a_Res;
}

// Opens the checked file for writing: 1 opened, 0 unreadable (worth moving
// aside), -1 failed otherwise (e.g. no room or no rights; the file is left
// alone).
int breach_record::open_file(std::string* op_Why) {
  int a_Rc =
      sqlite3_open_v2(m_Path.c_str(), &m_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  auto failed = [&](int i_Rc) { return give_up(i_Rc, op_Why); };
  if (a_Rc != SQLITE_OK) return failed(a_Rc);
  sqlite3_stmt* ap_Count = prepare("SELECT count(*) FROM sqlite_master");
  if (ap_Count == nullptr) return failed(sqlite3_errcode(m_Db));
  // An empty database has no tables for the statements yet, so for it they are prepared after the
  // schema is committed. For a file with tables they are prepared right below, before anything in
  // the file is changed, so that a foreign database is left as it was found.
  bool a_Empty = sqlite3_step(ap_Count) == SQLITE_ROW && sqlite3_column_int(ap_Count, 0) == 0;
  sqlite3_finalize(ap_Count);
  if (!a_Empty && !prepare_statements()) {
    *op_Why = std::string("unexpected tables: ") + sqlite3_errmsg(m_Db);
    close_db();
    return 0;
  }
  // A fresh file gets incremental auto-vacuum, so that pruned pages can be
  // given back and the file shrinks under the cap.
  if (!exec("PRAGMA auto_vacuum = INCREMENTAL") || !exec("PRAGMA journal_mode = WAL") ||
      !exec("PRAGMA synchronous = NORMAL") || !exec("PRAGMA journal_size_limit = 4194304") ||
      !exec("PRAGMA locking_mode = EXCLUSIVE")) {
    return failed(sqlite3_errcode(m_Db));
  }
  bool ok = exec("BEGIN IMMEDIATE") && exec(kSchema);
  for (const Rollup& r : kRollups) ok = ok && exec(rollup_schema(r).c_str());
  // Incidents that the last process could not end: they end with the last
  // second it recorded.
  ok = ok && exec("UPDATE incidents SET end_ms = last_ms, interrupted = 1 WHERE end_ms IS NULL");
  // A file of an earlier layout gets its roll-ups built from its minutes and
  // incidents, in the same transaction: it is upgraded whole or not at all.
  sqlite3_stmt* ap_Version = ok ? prepare("PRAGMA user_version") : nullptr;
  // A fresh database reports version 0, so it goes through the upgrade as well, finds nothing to
  // sum and gets its version set. A version that cannot be read becomes -1 and fails the open,
  // instead of being taken for an old layout.
  int a_Version = ap_Version != nullptr && sqlite3_step(ap_Version) == SQLITE_ROW
                      ? sqlite3_column_int(ap_Version, 0)
                      : -1;
  sqlite3_finalize(ap_Version);
  ok = ok && a_Version >= 0;
  if (ok && a_Version < kRecordVersion) {
    // A bound beyond all data, so that all buckets are built. The division by 1000 is needed
    // because the SQL multiplies the bound by 1000 to compare it with milliseconds, which would
    // overflow the integer range with INT64_MAX itself.
    ok = rebuild_rollups(INT64_MAX / 1000) &&
         exec(("PRAGMA user_version = " + std::to_string(kRecordVersion)).c_str());
    if (ok && !a_Empty) {
      syslog(LOG_INFO, "breach_record: %s upgraded: hour and day roll-ups built from its minutes",
             m_Path.c_str());
    }
  }
  if (!ok || !exec("COMMIT")) {
    // Taken before the ROLLBACK, which sets an error code of its own. give_up() needs the code of
    // the real failure to decide whether the file is unreadable.
    int a_Err = sqlite3_errcode(m_Db);
    exec("ROLLBACK");
    return failed(a_Err);
  }
  if (a_Empty && !prepare_statements()) return failed(sqlite3_errcode(m_Db));
  for (size_t i = 0; i < kRollupCount; ++i) {
    // Prepared last, since the roll-up tables of a new or older file exist only from the
    // transaction above. add_to_rollups() uses the same index for the statement and for kRollups.
    m_UpsertRollups[i] = prepare(rollup_upsert(kRollups[i]).c_str());
    if (m_UpsertRollups[i] == nullptr) return failed(sqlite3_errcode(m_Db));
  }
  return 1;
}

bool breach_record::open(const std::string& i_Dir, const RecordSettings& i_Settings,
                         int64_t i_NowMs) {
  close_db();
  m_Dir = i_Dir;
  m_Path = i_Dir + "/" + kFileName;
  m_Settings = i_Settings;
  std::string a_Why;
  int a_Res = check_file(&a_Why);
  // An unreadable file, found by either step, is moved aside and opening is tried once more on the
  // now free path. That happens once: a second failure ends in the error below. Any other failure,
  // such as missing rights, leaves the file where it is.
  if (a_Res == 1) a_Res = open_file(&a_Why);
  if (a_Res == 0) {
    keep_aside(a_Why.c_str());
    a_Res = open_file(&a_Why);
  }
  if (a_Res != 1) {
    syslog(LOG_ERR, "breach_record: cannot open the record %s: %s", m_Path.c_str(), a_Why.c_str());
    close_db();
    return false;
  }
  // Applies the retention and the cap right away, so a file that became outdated or too large
  // while the process was not running shrinks before new data is added.
  prune(i_NowMs);
  syslog(LOG_INFO, "breach_record: recording to %s (retention %d days, at most %lld bytes)",
         m_Path.c_str(), m_Settings.i_RetentionDays, static_cast<long long>(m_Settings.l_MaxBytes));
  return true;
}

void breach_record::close(int64_t i_NowMs) {
  if (m_Db == nullptr) return;
  if (m_HasOpen) {
    // An incident still open at shutdown is given an end and marked as interrupted, which tells it
    // from one that note_stop() ended. The end is held at or after the start in case the clock was
    // set back. It must be queued before write_pending(), the last write before the handle closes.
    m_Open.l_EndMs = std::max(i_NowMs, m_Open.l_StartMs);
    m_Open.b_Interrupted = true;
    m_Open.b_Dirty = true;
    m_Closed.push_back(m_Open);
    m_HasOpen = false;
  }
  write_pending();
  close_db();
}

void breach_record::note_cycle(int64_t i_NowMs, int32_t i_InArea, bool i_Breaching,
                               const std::vector<Vector3>& i_Floor,
                               const std::vector<bool>& i_IsBreacher) {
  if (m_Db == nullptr) return;
  // Any change of the minute number, backwards included, finishes the current minute. If the clock
  // returns to a minute already written, the upsert adds to its row.
  int64_t a_Minute = floor_div(i_NowMs, 60000);
  if (a_Minute != m_Minute.l_Minute) {
    // Nothing is queued when the last write has already taken all the minute's cycles, which
    // leaves the count at 0. So a minute is not added to the database twice.
    if (m_Minute.l_Cycles > 0) {
      if (m_Minutes.size() >= kMaxPendingMinutes) m_Minutes.erase(m_Minutes.begin());
      m_Minutes.push_back(m_Minute);
    }
    m_Minute = Minute();
    m_Minute.l_Minute = a_Minute;
  }
  m_Breachers.clear();
  // The shorter list decides, so a flag without a person or a person without a flag is ignored and
  // not read past the end.
  size_t n = std::min(i_Floor.size(), i_IsBreacher.size());
  for (size_t i = 0; i < n; ++i) {
    if (i_IsBreacher[i]) m_Breachers.push_back(i_Floor[i]);
  }
  int32_t a_InBreach = static_cast<int32_t>(m_Breachers.size());
  m_Minute.l_Cycles += 1;
  m_Minute.l_InAreaSum += i_InArea;
  m_Minute.i_InAreaMax = std::max(m_Minute.i_InAreaMax, i_InArea);
  m_Minute.l_BreachSum += a_InBreach;
  m_Minute.i_BreachMax = std::max(m_Minute.i_BreachMax, a_InBreach);
  // This follows the caller's flag and not the number of people in breach. The two are separate
  // inputs and may differ in a cycle.
  if (i_Breaching) m_Minute.l_BreachCycles += 1;

  // The minute's figures above are kept in any case; what follows belongs to an incident and needs
  // one that is open.
  if (!m_HasOpen) return;
  m_Open.l_LastMs = i_NowMs;
  m_Open.b_Dirty = true;
  m_Open.i_Peak = std::max(m_Open.i_Peak, a_InBreach);
  // The closest pair of the cycle is always a breaching pair, so looking at
  // the people in breach finds the cycle's smallest distance.
  for (size_t a = 0; a < m_Breachers.size(); ++a) {
    for (size_t b = a + 1; b < m_Breachers.size(); ++b) {
      float x = m_Breachers[a](0) - m_Breachers[b](0);
      float y = m_Breachers[a](1) - m_Breachers[b](1);
      float d = std::sqrt(x * x + y * y);
      // A negative distance stands for "none yet", so the first finite one is taken whatever its
      // size. Results that are not finite are skipped and cannot spoil the minimum.
      if (std::isfinite(d) && (m_Open.d_MinDistanceCm < 0 || d < m_Open.d_MinDistanceCm)) {
        m_Open.d_MinDistanceCm = d;
      }
    }
  }
  // Positions are sampled at most once a second, however fast the cycles come. The bound is tested
  // before a sample is added, so the last sample goes in whole and may pass it by a few points.
  if (a_InBreach > 0 && i_NowMs - m_LastSampleMs >= 1000 &&
      m_Open.a_NewPositions.size() < kMaxPendingPositions) {
    m_LastSampleMs = i_NowMs;
    for (const Vector3& p : m_Breachers) {
      // The range is tested before rounding because the points are stored as 32-bit whole numbers;
      // 1e9 lies well below their limit of 2147483647. People in the sample who fail the test are
      // left out one by one.
      if (!std::isfinite(p(0)) || !std::isfinite(p(1)) || std::fabs(p(0)) > 1e9f ||
          std::fabs(p(1)) > 1e9f) {
        continue;
      }
      FloorPoint a_Point = {static_cast<int32_t>(std::lround(p(0))),
                            static_cast<int32_t>(std::lround(p(1)))};
      m_Open.a_NewPositions.emplace_back(i_NowMs, a_Point);
    }
  }
}

void breach_record::note_start(int64_t i_NowMs) {
  if (m_Db == nullptr) return;
  // There is one open incident at a time. A start without a stop before it ends the earlier
  // incident at the same moment, so it is kept and not overwritten.
  if (m_HasOpen) note_stop(i_NowMs);
  m_Open = Incident();
  m_Open.l_StartMs = i_NowMs;
  m_Open.l_LastMs = i_NowMs;
  // These values carry meaning: -1 is "no distance measured" and becomes NULL in the database, and
  // the end time left at 0 by the reset above marks the incident as open.
  m_Open.d_MinDistanceCm = -1;
  m_Open.b_Dirty = true;
  m_HasOpen = true;
  // Makes the first cycle with people in breach take a sample at once. Half of the minimum is used
  // because subtracting INT64_MIN itself from the present time would overflow.
  m_LastSampleMs = INT64_MIN / 2;
}

void breach_record::note_stop(int64_t i_NowMs) {
  if (m_Db == nullptr || !m_HasOpen) return;
  // Keeps the duration from becoming negative when the clock was set back during the incident.
  m_Open.l_EndMs = std::max(i_NowMs, m_Open.l_StartMs);
  m_Open.l_LastMs = m_Open.l_EndMs;
  m_Open.b_Dirty = true;
  if (m_Closed.size() >= kMaxPendingIncidents) m_Closed.erase(m_Closed.begin());
  // The copy keeps its row id if the incident was written while it was open, so the next write
  // updates that row instead of inserting a second one. Positions not yet written travel with it.
  m_Closed.push_back(m_Open);
  m_HasOpen = false;
}

// Queues a finished contact for the next write; at the bound the oldest waiting one is dropped. An
// id in the argument is not used, as the database assigns one on insertion.
void breach_record::note_contact(const ContactRow& i_Contact) {
  if (m_Db == nullptr) return;
  if (m_NewContacts.size() >= kMaxPendingTracks) m_NewContacts.erase(m_NewContacts.begin());
  m_NewContacts.push_back(i_Contact);
}

// A last time earlier than the first is raised to it, so stored stays have a length of 0 or more,
// which the dwell times in statistics() build on.
void breach_record::note_visit(int32_t i_Track, int64_t i_FirstMs, int64_t i_LastMs) {
  if (m_Db == nullptr) return;
  if (m_NewVisits.size() >= kMaxPendingTracks) m_NewVisits.erase(m_NewVisits.begin());
  m_NewVisits.push_back({i_Track, i_FirstMs, std::max(i_FirstMs, i_LastMs)});
}

// Inserts the pending contacts and stays (inside the caller's transaction).
bool breach_record::write_tracks() {
  // Nearly every write has no contacts or stays, and then the two statements need not be compiled.
  if (m_NewContacts.empty() && m_NewVisits.empty()) return true;
  sqlite3_stmt* c = prepare(
      "INSERT INTO contacts(track_a, track_b, start_ms, end_ms, total_s, closest_cm)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  // The key is the first time together with the track, so a stay reported again replaces its
  // earlier row and is not counted twice in the footfall.
  sqlite3_stmt* v =
      prepare("INSERT OR REPLACE INTO visits(first_ms, track, last_ms) VALUES(?1, ?2, ?3)");
  bool ok = c != nullptr && v != nullptr;
  for (size_t i = 0; ok && i < m_NewContacts.size(); ++i) {
    const ContactRow& r = m_NewContacts[i];
    sqlite3_reset(c);
    sqlite3_bind_int(c, 1, r.i_TrackA);
    sqlite3_bind_int(c, 2, r.i_TrackB);
    sqlite3_bind_int64(c, 3, r.l_StartMs);
    sqlite3_bind_int64(c, 4, r.l_EndMs);
    sqlite3_bind_double(c, 5, r.d_TotalS);
    sqlite3_bind_double(c, 6, r.d_ClosestCm);
    ok = sqlite3_step(c) == SQLITE_DONE;
  }
  for (size_t i = 0; ok && i < m_NewVisits.size(); ++i) {
    sqlite3_reset(v);
    sqlite3_bind_int64(v, 1, m_NewVisits[i].l_FirstMs);
    sqlite3_bind_int(v, 2, m_NewVisits[i].i_Track);
    sqlite3_bind_int64(v, 3, m_NewVisits[i].l_LastMs);
    ok = sqlite3_step(v) == SQLITE_DONE;
  }
  // Reached on failure too; finalizing a null statement does nothing. The queues are not cleared
  // here, since the caller does that after its commit.
  sqlite3_finalize(c);
  sqlite3_finalize(v);
  return ok;
}

bool breach_record::write_minute(const Minute& i_Minute) {
  sqlite3_stmt* s = m_UpsertMinute;
  // A statement that has run must be reset before new values can be bound. Doing it before use
  // also clears the state that an earlier failed step left behind.
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, i_Minute.l_Minute);
  sqlite3_bind_int64(s, 2, i_Minute.l_Cycles);
  sqlite3_bind_int64(s, 3, i_Minute.l_InAreaSum);
  sqlite3_bind_int64(s, 4, i_Minute.i_InAreaMax);
  sqlite3_bind_int64(s, 5, i_Minute.l_BreachSum);
  sqlite3_bind_int64(s, 6, i_Minute.i_BreachMax);
  sqlite3_bind_int64(s, 7, i_Minute.l_BreachCycles);
  if (sqlite3_step(s) != SQLITE_DONE) return false;
  // In the order of kRollupColumns.
  const int64_t a_Values[] = {i_Minute.l_Cycles,
                              i_Minute.l_InAreaSum,
                              i_Minute.i_InAreaMax,
                              i_Minute.l_BreachSum,
                              i_Minute.i_BreachMax,
                              i_Minute.l_BreachCycles,
                              0};
  static_assert(sizeof a_Values / sizeof a_Values[0] == kRollupColumnCount, "one per column");
  // Minute row and buckets change in the caller's one transaction. If this fails the caller must
  // roll back, otherwise the roll-ups would no longer match the minutes they are summed from.
  return add_to_rollups(i_Minute.l_Minute * 60000, a_Values);
}

// Adds one value per roll-up column to the buckets that hold i_Ms.
bool breach_record::add_to_rollups(int64_t i_Ms, const int64_t* ip_Values) {
  for (size_t r = 0; r < kRollupCount; ++r) {
    sqlite3_stmt* s = m_UpsertRollups[r];
    int64_t a_BucketMs = kRollups[r].l_Seconds * 1000;
    sqlite3_reset(s);
    // For 7500000 ms (02:05 on the first day of 1970) the hour bucket is floor(7500000 / 3600000)
    // * 3600 = 7200 and the day bucket is 0.
    sqlite3_bind_int64(s, 1, floor_div(i_Ms, a_BucketMs) * kRollups[r].l_Seconds);
    for (size_t i = 0; i < kRollupColumnCount; ++i)
      sqlite3_bind_int64(s, static_cast<int>(i) + 2, ip_Values[i]);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
  }
  return true;
}

// Builds anew every roll-up bucket that starts before i_BeforeS, inside the
// caller's transaction.
bool breach_record::rebuild_rollups(int64_t i_BeforeS) {
  for (const Rollup& r : kRollups) {
    // The two texts run in the order given: delete, then insert. Both have the single parameter
    // ?1. An early return leaves buckets missing, so the caller has to roll back on false.
    for (const std::string& a_Sql : rollup_rebuild(r)) {
      sqlite3_stmt* s = prepare(a_Sql.c_str());
      if (s == nullptr) return false;
      sqlite3_bind_int64(s, 1, i_BeforeS);
      bool ok = sqlite3_step(s) == SQLITE_DONE;
      sqlite3_finalize(s);
      if (!ok) return false;
    }
  }
  return true;
}

// Inserts or updates one incident and adds its new positions. The row id of
// a new incident goes to *op_NewId; the caller keeps it only once the
// transaction is committed.
bool breach_record::write_incident(const Incident& i_Incident, int64_t* op_NewId) {
  // Id 0 means the incident has no row yet. Once it has one, later writes go through the update,
  // so an incident that lasts for many writes stays a single row.
  int64_t a_Id = i_Incident.l_Id;
  sqlite3_stmt* s = a_Id == 0 ? m_InsertIncident : m_UpdateIncident;
  sqlite3_reset(s);
  int k = 1;
  if (a_Id != 0) sqlite3_bind_int64(s, 1, a_Id);
  if (a_Id == 0) {
    sqlite3_bind_int64(s, k++, i_Incident.l_StartMs);
  } else {
    k = 2;
  }
  // From here both statements take the same values at the same numbers, beginning with ?2. An end
  // of 0 becomes NULL, by which open_file() finds incidents that a process left open and prune()
  // spares the running one.
  bind_optional_int(s, k++, i_Incident.l_EndMs, i_Incident.l_EndMs != 0);
  sqlite3_bind_int64(s, k++, i_Incident.l_LastMs);
  sqlite3_bind_int64(s, k++, i_Incident.i_Peak);
  if (i_Incident.d_MinDistanceCm >= 0) {
    sqlite3_bind_double(s, k++, i_Incident.d_MinDistanceCm);
  } else {
    sqlite3_bind_null(s, k++);
  }
  sqlite3_bind_int64(s, k++, i_Incident.b_Interrupted ? 1 : 0);
  if (sqlite3_step(s) != SQLITE_DONE) return false;
  if (a_Id == 0) {
    // Must be read before another insert on this connection, because the roll-up and position
    // statements below could change what it returns.
    a_Id = sqlite3_last_insert_rowid(m_Db);
    *op_NewId = a_Id;
    // A new incident counts in the buckets it starts in.
    int64_t a_Values[kRollupColumnCount] = {};
    for (size_t i = 0; i < kRollupColumnCount; ++i) a_Values[i] = kRollupColumns[i].l_PerIncident;
    // Done on the insert only, so later updates of the same incident do not count it again.
    if (!add_to_rollups(i_Incident.l_StartMs, a_Values)) return false;
  }
  int64_t a_LastT = INT64_MIN;
  int a_N = 0;
  for (const auto& a_Sample : i_Incident.a_NewPositions) {
    // Numbers the people within one sample, found by their equal times: three people at 5000 get
    // 0, 1 and 2, and the sample at 6000 starts again at 0. This relies on note_cycle() having
    // appended the points of a sample together.
    a_N = a_Sample.first == a_LastT ? a_N + 1 : 0;
    a_LastT = a_Sample.first;
    sqlite3_stmt* p = m_InsertPosition;
    sqlite3_reset(p);
    sqlite3_bind_int64(p, 1, a_Id);
    sqlite3_bind_int64(p, 2, a_Sample.first);
    sqlite3_bind_int64(p, 3, a_N);
    sqlite3_bind_int64(p, 4, a_Sample.second.x);
    sqlite3_bind_int64(p, 5, a_Sample.second.y);
    if (sqlite3_step(p) != SQLITE_DONE) return false;
  }
  return true;
}

void breach_record::log_write_failure(const char* ip_What) {
  // One message per series of failures, so a full disk does not flood the log. write_pending()
  // clears the flag after its next successful commit. Call this before ROLLBACK, while the handle
  // still holds the message of the failure.
  if (m_FailureLogged) return;
  m_FailureLogged = true;
  syslog(LOG_ERR, "breach_record: %s failed: %s (kept in memory, retried every second)", ip_What,
         sqlite3_errmsg(m_Db));
}

// Everything gathered since the last write, in one transaction.
bool breach_record::write_pending() {
  if (m_Db == nullptr) return false;
  // An open incident is written when something about it changed, so it is on disk while it lasts
  // and survives a crash up to the last write.
  bool a_OpenDirty = m_HasOpen && m_Open.b_Dirty;
  if (m_Minute.l_Cycles == 0 && m_Minutes.empty() && m_Closed.empty() && !a_OpenDirty &&
      m_NewContacts.empty() && m_NewVisits.empty()) {
    return true;
  }
  // Takes the write lock at the start, so a database that cannot be written shows it here, before
  // any row has been touched.
  if (!exec("BEGIN IMMEDIATE")) {
    log_write_failure("starting a write");
    return false;
  }
  bool ok = true;
  for (const Minute& m : m_Minutes) ok = ok && write_minute(m);
  if (ok && m_Minute.l_Cycles > 0) ok = write_minute(m_Minute);
  // The ids of ended incidents are needed just for the call, as the queue is emptied after the
  // commit. Only the open incident's id must be remembered.
  std::vector<int64_t> a_ClosedIds(m_Closed.size(), 0);
  for (size_t i = 0; ok && i < m_Closed.size(); ++i)
    ok = write_incident(m_Closed[i], &a_ClosedIds[i]);
  int64_t a_OpenId = 0;
  if (ok && a_OpenDirty) ok = write_incident(m_Open, &a_OpenId);
  ok = ok && write_tracks();
  // On failure the queues, the running minute and the incident's flags stay as they are, so the
  // next call writes the same data again. The rollback is what makes that correct: without it, the
  // counts already added would be added a second time.
  if (!ok || !exec("COMMIT")) {
    log_write_failure("writing the record");
    exec("ROLLBACK");
    return false;
  }
  m_FailureLogged = false;
  m_Minutes.clear();
  // The minute keeps its number and starts again from zero counts. Cycles still to come in it are
  // collected as the next slice, which the upsert adds to the row just written.
  int64_t a_Current = m_Minute.l_Minute;
  m_Minute = Minute();
  m_Minute.l_Minute = a_Current;
  m_Closed.clear();
  m_NewContacts.clear();
  m_NewVisits.clear();
  if (a_OpenDirty) {
    // Kept only now, after the commit. An id from a rolled-back insert would turn the next write
    // into an update of a row that does not exist, and the incident would be lost without an
    // error.
    if (a_OpenId != 0) m_Open.l_Id = a_OpenId;
    m_Open.b_Dirty = false;
    m_Open.a_NewPositions.clear();
  }
  return true;
}

bool breach_record::flush(int64_t i_NowMs) {
  if (m_Db == nullptr) return false;
  bool ok = write_pending();
  // Prunes about once a minute. The second condition covers a clock that was set back, which would
  // otherwise stop pruning until the old time is reached again. It runs even after a failed write,
  // when freeing space may be what helps.
  if (i_NowMs - m_LastPruneMs >= 60000 || i_NowMs < m_LastPruneMs) prune(i_NowMs);
  return ok;
}

// Bytes of the database in use (pages that hold data).
int64_t breach_record::used_bytes() {
  int64_t a_Values[3] = {0, 0, 0};
  const char* const a_Pragmas[3] = {"PRAGMA page_count", "PRAGMA freelist_count",
                                    "PRAGMA page_size"};
  for (int i = 0; i < 3; ++i) {
    sqlite3_stmt* s = prepare(a_Pragmas[i]);
    if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) a_Values[i] = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  // Free pages are subtracted so that deleted rows count as gone before the file itself has
  // shrunk, which lets prune() measure its progress between rounds. With 12800 pages, 800 of them
  // free, and 4096 bytes a page this gives 49152000.
  return (a_Values[0] - a_Values[1]) * a_Values[2];
}

void breach_record::prune(int64_t i_NowMs) {
  if (m_Db == nullptr) return;
  // Set before the work, so a failing prune is tried again after a minute and not at each flush.
  m_LastPruneMs = i_NowMs;
  // Deletes every closed incident that started before the cut, with its
  // positions, and every minute before it, in one transaction.
  auto delete_before = [this](int64_t i_CutMs) {
    // Positions go before the incidents, because their delete finds the ids through the incidents
    // table; the other way round they would be left without an owner. Incidents that have not
    // ended are spared in both.
    const char* const a_Sql[5] = {
        "DELETE FROM positions WHERE incident_id IN"
        " (SELECT id FROM incidents WHERE start_ms < ?1 AND end_ms IS NOT NULL)",
        "DELETE FROM incidents WHERE start_ms < ?1 AND end_ms IS NOT NULL",
        "DELETE FROM minutes WHERE minute < ?2", "DELETE FROM contacts WHERE start_ms < ?1",
        "DELETE FROM visits WHERE first_ms < ?1"};
    if (!exec("BEGIN IMMEDIATE")) return false;
    bool ok = true;
    for (const char* a_Text : a_Sql) {
      sqlite3_stmt* s = prepare(a_Text);
      if (s == nullptr) {
        ok = false;
        break;
      }
      // The count is the highest parameter number, so the minutes' statement, which uses only ?2,
      // reports 2 and passes both tests. Binding its unused ?1 does no harm.
      if (sqlite3_bind_parameter_count(s) >= 1) sqlite3_bind_int64(s, 1, i_CutMs);
      // The minute in which the cut falls goes too, since it began before it: a cut at 90000 ms
      // gives 2 and deletes minutes 0 and 1. A cut at exactly 120000 also gives 2 and keeps minute
      // 2.
      if (sqlite3_bind_parameter_count(s) >= 2) sqlite3_bind_int64(s, 2, ceil_div(i_CutMs, 60000));
      ok = sqlite3_step(s) == SQLITE_DONE;
      sqlite3_finalize(s);
      if (!ok) break;
    }
    // The roll-ups of every bucket up to the one the cut falls in, built
    // from what is left (the cut's bucket keeps its later minutes, and an
    // open incident stays counted).
    ok = ok && rebuild_rollups(floor_div(i_CutMs, kDayMs) * 86400 + 86400);
    if (!ok || !exec("COMMIT")) {
      log_write_failure("pruning the record");
      exec("ROLLBACK");
      return false;
    }
    return true;
  };

  bool a_Deleted =
      delete_before(i_NowMs - static_cast<int64_t>(m_Settings.i_RetentionDays) * kDayMs);
  // Over the cap: the oldest share of the recorded span goes at once, in
  // proportion to the excess (aiming 5 % below the cap, so the next writes
  // do not cross it again at once); a few more rounds only when the rows are
  // spread unevenly over time.
  for (int a_Step = 0; a_Step < 8; ++a_Step) {
    int64_t a_Used = used_bytes();
    if (a_Used <= m_Settings.l_MaxBytes) break;
    sqlite3_stmt* s = prepare(
        "SELECT min(t), max(t) FROM (SELECT min(minute) * 60000 AS t FROM minutes"
        " UNION ALL SELECT max(minute) * 60000 FROM minutes"
        " UNION ALL SELECT min(start_ms) FROM incidents WHERE end_ms IS NOT NULL"
        " UNION ALL SELECT max(start_ms) FROM incidents WHERE end_ms IS NOT NULL"
        " UNION ALL SELECT min(start_ms) FROM contacts UNION ALL SELECT max(start_ms) FROM contacts"
        " UNION ALL SELECT min(first_ms) FROM visits UNION ALL SELECT max(first_ms) FROM visits)");
    // The query gives one row even when all tables are empty, with NULL in it. In that case there
    // is nothing left to delete and the loop ends.
    bool a_Found =
        s != nullptr && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL;
    int64_t a_Oldest = a_Found ? sqlite3_column_int64(s, 0) : 0;
    int64_t a_Newest = a_Found ? sqlite3_column_int64(s, 1) : 0;
    sqlite3_finalize(s);
    double a_Share =
        (static_cast<double>(a_Used) - 0.95 * static_cast<double>(m_Settings.l_MaxBytes)) /
        static_cast<double>(a_Used);
    // With a cap of 50 MiB and 60 in use the share is (60 - 47.5) / 60, about 0.21, so a record of
    // 90 days loses its oldest 18.75 days. At least an hour goes, which puts the cut past the
    // oldest row even when the recorded span is very short.
    int64_t a_Span = std::max<int64_t>(
        3600000, static_cast<int64_t>(a_Share * static_cast<double>(a_Newest - a_Oldest)));
    if (!a_Found || !delete_before(a_Oldest + a_Span)) break;
    a_Deleted = true;
  }
  // Deleting only moves pages to the free list; this hands them back so that the file shrinks. It
  // runs after the transactions, once for all rounds together.
  if (a_Deleted) exec("PRAGMA incremental_vacuum");
}

bool breach_record::incidents(int64_t i_FromMs, int64_t i_ToMs, int32_t i_Limit,
                              std::vector<IncidentRow>* op_Rows, bool* op_More,
                              int64_t i_AfterStartMs, int64_t i_AfterId, size_t i_MaxBytes,
                              size_t i_MaxPositions) {
  op_Rows->clear();
  *op_More = false;
  if (m_Db == nullptr) return false;
  // Newest first, with the id settling equal start times. A page continues strictly after the
  // given pair, so incidents recorded between two requests neither repeat nor shift rows. The
  // first page passes INT64_MAX for both, which excludes nothing.
  sqlite3_stmt* s = prepare(
      "SELECT id, start_ms, end_ms, last_ms, peak, min_distance_cm, interrupted FROM incidents"
      " WHERE start_ms >= ?1 AND start_ms < ?2 AND (start_ms < ?4 OR (start_ms = ?4 AND id < ?5))"
      " ORDER BY start_ms DESC, id DESC LIMIT ?3");
  sqlite3_stmt* p =
      prepare("SELECT x_cm, y_cm FROM positions WHERE incident_id = ?1 ORDER BY t_ms, n");
  bool ok = s != nullptr && p != nullptr;
  // What a row takes in an answer, about: its fields and each position.
  const size_t kRowBytes = 200, kPositionBytes = 12;
  // An estimate and not the length of the text: it decides where a page ends. It is tested before
  // a row is added, so a page may pass the limit by one row.
  size_t a_Bytes = 0;
  if (ok) {
    sqlite3_bind_int64(s, 1, i_FromMs);
    sqlite3_bind_int64(s, 2, i_ToMs);
    // The extra row is not returned; that it exists shows that more follows.
    sqlite3_bind_int64(s, 3, static_cast<int64_t>(i_Limit) + 1);
    sqlite3_bind_int64(s, 4, i_AfterStartMs);
    sqlite3_bind_int64(s, 5, i_AfterId);
    int a_Rc;
    while ((a_Rc = sqlite3_step(s)) == SQLITE_ROW) {
      // The byte limit does not apply to the first row. Every page thus holds at least one
      // incident when there is one, and a client that follows the cursor moves on.
      if (op_Rows->size() == static_cast<size_t>(i_Limit) ||
          (!op_Rows->empty() && a_Bytes >= i_MaxBytes)) {
        *op_More = true;
        break;
      }
      IncidentRow r;
      r.l_Id = sqlite3_column_int64(s, 0);
      r.l_StartMs = sqlite3_column_int64(s, 1);
      r.l_EndMs = sqlite3_column_type(s, 2) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, 2);
      r.l_LastMs = sqlite3_column_int64(s, 3);
      r.i_Peak = sqlite3_column_int(s, 4);
      r.d_MinDistanceCm =
          sqlite3_column_type(s, 5) == SQLITE_NULL ? -1 : sqlite3_column_double(s, 5);
      r.b_Interrupted = sqlite3_column_int(s, 6) != 0;
      // The inner statement is run again for each incident, so it must be reset before the new id
      // can be bound.
      sqlite3_reset(p);
      sqlite3_bind_int64(p, 1, r.l_Id);
      while (sqlite3_step(p) == SQLITE_ROW) {
        r.a_Positions.push_back({sqlite3_column_int(p, 0), sqlite3_column_int(p, 1)});
      }
      // Taken before the thinning below, so the CSV can state how many positions are recorded even
      // when fewer are returned.
      r.l_PositionCount = static_cast<int64_t>(r.a_Positions.size());
      if (r.a_Positions.size() > i_MaxPositions) {
        // Evenly spread over the incident, its first and last included.
        std::vector<FloorPoint> a_Kept;
        size_t n = r.a_Positions.size();
        for (size_t k = 0; k < i_MaxPositions; ++k) {
          // With 127 positions and room for 64, index k * 126 / 63 picks 0, 2, 4 up to 126. The
          // case of a single position is apart because the formula would divide by zero.
          size_t at = i_MaxPositions == 1 ? 0 : k * (n - 1) / (i_MaxPositions - 1);
          a_Kept.push_back(r.a_Positions[at]);
        }
        r.a_Positions.swap(a_Kept);
      }
      a_Bytes += kRowBytes + kPositionBytes * r.a_Positions.size();
      op_Rows->push_back(std::move(r));
    }
    // Leaving the loop because the page is full ends on SQLITE_ROW, which is a success as well.
    // Anything but these two codes is a failed read.
    ok = a_Rc == SQLITE_ROW || a_Rc == SQLITE_DONE;
  }
  sqlite3_finalize(s);
  sqlite3_finalize(p);
  return ok;
}

// Adds the minutes that begin in [from, to) and the incidents that started
// in it to their buckets of i_PerBucket minutes.
bool breach_record::scan_minutes(int64_t i_FromMs, int64_t i_ToMs, int64_t i_PerBucket,
                                 std::map<int64_t, StatisticsRow>* op_Buckets) {
  // Creates the bucket on first use, so stretches without data have no row in the answer. The key
  // is the bucket's first minute: with 60 minutes a bucket, minute 125 goes to key 120, which
  // starts at 7200 seconds.
  auto bucket = [&](int64_t i_Minute) -> StatisticsRow& {
    int64_t a_Key = floor_div(i_Minute, i_PerBucket) * i_PerBucket;
    StatisticsRow& r = (*op_Buckets)[a_Key];
    r.l_StartS = a_Key * 60;
    return r;
  };
  sqlite3_stmt* s = prepare(
      "SELECT minute, cycles, in_area_sum, in_area_max, breach_sum, breach_max, breach_cycles"
      " FROM minutes WHERE minute >= ?1 AND minute < ?2 ORDER BY minute");
  sqlite3_stmt* c = prepare(
      "SELECT start_ms FROM incidents WHERE start_ms >= ?1 AND start_ms < ?2 ORDER BY start_ms");
  bool ok = s != nullptr && c != nullptr;
  if (ok) {
    // Rounding up at both ends selects the minutes that begin inside the range. Two ranges that
    // share an end therefore split the minutes between them without a gap or an overlap, which
    // statistics() uses for its end pieces.
    sqlite3_bind_int64(s, 1, ceil_div(i_FromMs, 60000));
    sqlite3_bind_int64(s, 2, ceil_div(i_ToMs, 60000));
    int a_Rc;
    while ((a_Rc = sqlite3_step(s)) == SQLITE_ROW) {
      StatisticsRow& r = bucket(sqlite3_column_int64(s, 0));
      r.l_Cycles += sqlite3_column_int64(s, 1);
      r.l_InAreaSum += sqlite3_column_int64(s, 2);
      r.i_InAreaMax = std::max(r.i_InAreaMax, sqlite3_column_int(s, 3));
      r.l_BreachSum += sqlite3_column_int64(s, 4);
      r.i_BreachMax = std::max(r.i_BreachMax, sqlite3_column_int(s, 5));
      r.l_BreachCycles += sqlite3_column_int64(s, 6);
    }
    ok = a_Rc == SQLITE_DONE;
    sqlite3_bind_int64(c, 1, i_FromMs);
    sqlite3_bind_int64(c, 2, i_ToMs);
    while (ok && (a_Rc = sqlite3_step(c)) == SQLITE_ROW) {
      // Incidents are selected by their exact start and not by whole minutes, so one can open a
      // bucket that has no cycles.
      bucket(floor_div(sqlite3_column_int64(c, 0), 60000)).l_Incidents += 1;
    }
    ok = ok && a_Rc == SQLITE_DONE;
  }
  sqlite3_finalize(s);
  sqlite3_finalize(c);
  return ok;
}

bool breach_record::statistics(int64_t i_FromMs, int64_t i_ToMs, int32_t i_BucketS,
                               std::vector<StatisticsRow>* op_Rows) {
  op_Rows->clear();
  if (m_Db == nullptr) return false;
  std::map<int64_t, StatisticsRow> a_Buckets;
  const Rollup* ap_Rollup = nullptr;
  for (const Rollup& r : kRollups) {
    if (r.l_Seconds == i_BucketS) ap_Rollup = &r;
  }
  // The buckets that lie wholly in [from, to) come from their roll-up, the
  // parts of the buckets at either end from the minutes.
  int64_t a_BucketMs = static_cast<int64_t>(i_BucketS) * 1000;
  // For 10:15 to 13:30 by the hour the first whole bucket is 11:00 and the end is 13:00, so two
  // buckets come from the roll-up. For 10:15 to 11:45 both values are 11:00. Without a matching
  // roll-up both are 0.
  int64_t a_FirstBucket = ap_Rollup != nullptr ? ceil_div(i_FromMs, a_BucketMs) : 0;
  int64_t a_EndBucket = ap_Rollup != nullptr ? floor_div(i_ToMs, a_BucketMs) : 0;
  bool ok;
  // No whole bucket lies in the range, or the bucket length has no roll-up, so the minutes are
  // read for the whole range.
  if (a_FirstBucket >= a_EndBucket) {
    ok = scan_minutes(i_FromMs, i_ToMs, i_BucketS / 60, &a_Buckets);
  } else {
    // The two end pieces touch no bucket that the roll-up supplies, so the rows read below can be
    // assigned instead of added. An end that lies on a boundary gives an empty piece.
    ok = scan_minutes(i_FromMs, a_FirstBucket * a_BucketMs, i_BucketS / 60, &a_Buckets) &&
         scan_minutes(a_EndBucket * a_BucketMs, i_ToMs, i_BucketS / 60, &a_Buckets);
    std::string a_Sql = "SELECT start_s";
    for (const RollupColumn& c : kRollupColumns) a_Sql += std::string(", ") + c.ip_Name;
    a_Sql += std::string(" FROM ") + ap_Rollup->ip_Table +
             " WHERE start_s >= ?1 AND start_s < ?2 ORDER BY start_s";
    sqlite3_stmt* s = ok ? prepare(a_Sql.c_str()) : nullptr;
    ok = s != nullptr;
    if (ok) {
      sqlite3_bind_int64(s, 1, a_FirstBucket * i_BucketS);
      sqlite3_bind_int64(s, 2, a_EndBucket * i_BucketS);
      int a_Rc;
      while ((a_Rc = sqlite3_step(s)) == SQLITE_ROW) {
        int64_t a_StartS = sqlite3_column_int64(s, 0);
        // The map is keyed in minutes and the roll-ups are stored by seconds. The same key unit as
        // in scan_minutes() keeps all sources in one time order.
        StatisticsRow& r = a_Buckets[a_StartS / 60];
        r.l_StartS = a_StartS;
        r.l_Cycles = sqlite3_column_int64(s, 1);
        r.l_InAreaSum = sqlite3_column_int64(s, 2);
        r.i_InAreaMax = sqlite3_column_int(s, 3);
        r.l_BreachSum = sqlite3_column_int64(s, 4);
        r.i_BreachMax = sqlite3_column_int(s, 5);
        r.l_BreachCycles = sqlite3_column_int64(s, 6);
        r.l_Incidents = sqlite3_column_int64(s, 7);
      }
      ok = a_Rc == SQLITE_DONE;
    }
    sqlite3_finalize(s);
  }
  const int64_t a_PerBucket = i_BucketS / 60;  // minutes per bucket
  auto bucket = [&](int64_t i_Minute) -> StatisticsRow& {
    int64_t a_Key = floor_div(i_Minute, a_PerBucket) * a_PerBucket;
    StatisticsRow& r = a_Buckets[a_Key];
    r.l_StartS = a_Key * 60;
    return r;
  };
  // Footfall: every stay counts once in each bucket it overlaps, with its
  // length for the bucket's median dwell.
  std::map<int64_t, std::vector<double>> a_Dwell;
  sqlite3_stmt* v =
      ok ? prepare("SELECT first_ms, last_ms FROM visits WHERE first_ms < ?2 AND last_ms >= ?1")
         : nullptr;
  if (ok && v == nullptr) ok = false;
  if (ok) {
    // A stay belongs to the range if it overlaps it, even when it began earlier or ended later.
    sqlite3_bind_int64(v, 1, i_FromMs);
    sqlite3_bind_int64(v, 2, i_ToMs);
    int a_Rc;
    while ((a_Rc = sqlite3_step(v)) == SQLITE_ROW) {
      const int64_t a_First = sqlite3_column_int64(v, 0), a_Last = sqlite3_column_int64(v, 1);
      const int64_t a_From = floor_div(floor_div(std::max(a_First, i_FromMs), 60000), a_PerBucket);
      // The range ends just before `to`, hence the 1 ms: a stay that goes on past a `to` of 11:00
      // must not open the bucket that starts at 11:00.
      const int64_t a_To = floor_div(floor_div(std::min(a_Last, i_ToMs - 1), 60000), a_PerBucket);
      for (int64_t k = a_From; k <= a_To; ++k) {
        // A stay from 10:50 to 11:10 counts in the 10:00 and the 11:00 bucket, with its full 1200
        // seconds in both. The footfall of several buckets therefore cannot be summed to a number
        // of stays.
        bucket(k * a_PerBucket).l_People += 1;
        a_Dwell[k * a_PerBucket].push_back(static_cast<double>(a_Last - a_First) / 1000.0);
      }
    }
    ok = a_Rc == SQLITE_DONE;
  }
  sqlite3_finalize(v);
  for (auto& kv : a_Buckets) {
    std::vector<double>& d = a_Dwell[kv.first];
    // A bucket without stays has no median; -1 marks that, and answer() shows it as null or an
    // empty field.
    kv.second.d_DwellMedianS = -1;
    if (!d.empty()) {
      std::sort(d.begin(), d.end());
      const size_t n = d.size();
      // For an even number the median is the mean of the two middle values: 10, 20, 40 and 90 give
      // 30.
      kv.second.d_DwellMedianS = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
    }
    op_Rows->push_back(kv.second);
  }
  return ok;
}

bool breach_record::contacts(int64_t i_FromMs, int64_t i_ToMs, int32_t i_Limit,
                             std::vector<ContactRow>* op_Rows, bool* op_More) {
  op_Rows->clear();
  *op_More = false;
  if (m_Db == nullptr) return false;
  sqlite3_stmt* s = prepare(
      "SELECT id, track_a, track_b, start_ms, end_ms, total_s, closest_cm FROM contacts"
      " WHERE start_ms >= ?1 AND start_ms < ?2 ORDER BY start_ms DESC, id DESC LIMIT ?3");
  if (s == nullptr) return false;
  sqlite3_bind_int64(s, 1, i_FromMs);
  sqlite3_bind_int64(s, 2, i_ToMs);
  // One row beyond the limit is asked for, as in incidents(), to learn whether the list was cut
  // short.
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(i_Limit) + 1);
  int a_Rc;
  while ((a_Rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (op_Rows->size() == static_cast<size_t>(i_Limit)) {
      *op_More = true;
      break;
    }
    op_Rows->push_back({sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1),
                        sqlite3_column_int(s, 2), sqlite3_column_int64(s, 3),
                        sqlite3_column_int64(s, 4), sqlite3_column_double(s, 5),
                        sqlite3_column_double(s, 6)});
  }
  sqlite3_finalize(s);
  return a_Rc == SQLITE_ROW || a_Rc == SQLITE_DONE;
}

// The gate in front of answer(), which treats any action other than the incident and contact lists
// as a request for statistics. A null action compares as different and is refused.
bool breach_record::is_action(const char* ip_Action) {
  return g_strcmp0(ip_Action, "get_incidents") == 0 ||
         g_strcmp0(ip_Action, "get_statistics") == 0 || g_strcmp0(ip_Action, "get_contacts") == 0;
}

void breach_record::answer(const char* ip_Action, GHashTable* ip_Params, int64_t i_NowMs,
                           GDataOutputStream* ip_Dos) {
  const bool a_IsContacts = g_strcmp0(ip_Action, "get_contacts") == 0;
  // Contacts are listed under the same rules as incidents.
  bool a_IsIncidents = g_strcmp0(ip_Action, "get_incidents") == 0 || a_IsContacts;
  int64_t a_FromMs = 0;
  int64_t a_ToMs = 0;
  bool a_Csv = false;
  std::string a_Reason;
  // Parameters are checked before the record is touched, so a malformed request gets its 400 even
  // while the database is closed.
  if (!read_range(ip_Params, i_NowMs, &a_FromMs, &a_ToMs, &a_Csv, &a_Reason)) {
    answer_error(ip_Dos, "400 Bad Request", a_Reason);
    return;
  }
  int32_t a_Limit = kDefaultLimit;
  // The largest values stand for "from the start": no stored start time reaches them, so the first
  // page is not restricted.
  int64_t a_AfterStartMs = INT64_MAX;
  int64_t a_AfterId = INT64_MAX;
  int32_t a_BucketS = 3600;
  const char* a_BucketName = "hour";
  if (a_IsIncidents) {
    const char* ap_Limit = lookup(ip_Params, "limit");
    if (ap_Limit != nullptr) {
      // Digits only: no blanks or sign before the number.
      bool a_Digits = *ap_Limit != '\0';
      for (const char* p = ap_Limit; *p != '\0'; ++p) {
        if (!g_ascii_isdigit(*p)) a_Digits = false;
      }
      char* ap_End = nullptr;
      // Cleared first because g_ascii_strtoll() reports an overflow through errno and leaves it
      // alone on success; an old value would make a good number look wrong.
      errno = 0;
      gint64 a_Value = g_ascii_strtoll(ap_Limit, &ap_End, 10);
      if (!a_Digits || *ap_End != '\0' || errno != 0 || a_Value < 1 || a_Value > kMaxLimit) {
        answer_error(
            ip_Dos, "400 Bad Request",
            "Bad Request: limit is not a whole number from 1 to " + std::to_string(kMaxLimit));
        return;
      }
      a_Limit = static_cast<int32_t>(a_Value);
    }
    // The continuation of a page: "<start ms>.<id>" of the last incident
    // the page before held.
    const char* ap_After = lookup(ip_Params, "after");
    if (ap_After != nullptr && !read_cursor(ap_After, &a_AfterStartMs, &a_AfterId)) {
      answer_error(ip_Dos, "400 Bad Request",
                   "Bad Request: after is not the next value of an earlier page");
      return;
    }
  } else {
    const char* ap_Bucket = lookup(ip_Params, "bucket");
    if (ap_Bucket != nullptr) {
      static const struct {
        const char* name;
        int32_t seconds;
      } kBuckets[] = {{"minute", 60}, {"hour", 3600}, {"day", 86400}};
      a_BucketName = nullptr;
      for (const auto& b : kBuckets) {
        if (g_strcmp0(ap_Bucket, b.name) == 0) {
          a_BucketName = b.name;
          a_BucketS = b.seconds;
        }
      }
      if (a_BucketName == nullptr) {
        answer_error(ip_Dos, "400 Bad Request", "Bad Request: bucket is not minute, hour or day");
        return;
      }
    }
    // Tested against the range and not the data, so a request is refused for its size even if most
    // of its buckets would be empty.
    if ((a_ToMs - a_FromMs) / (static_cast<int64_t>(a_BucketS) * 1000) > kMaxBuckets) {
      answer_error(ip_Dos, "400 Bad Request",
                   "Bad Request: more than " + std::to_string(kMaxBuckets) +
                       " buckets; use a larger bucket or a shorter range");
      return;
    }
  }
  if (m_Db == nullptr) {
    answer_error(ip_Dos, "503 Service Unavailable", "Service Unavailable: the record is not open");
    return;
  }
  // The answer holds everything up to this moment; when that cannot be
  // written (a full disk), it would leave out what is still in memory, so
  // it says so instead of answering a part as the whole.
  if (!write_pending()) {
    // After a failed write the unsaved cycles are in two places, the running minute and the queue
    // of finished ones; the message counts both.
    int64_t a_Cycles = m_Minute.l_Cycles;
    for (const Minute& m : m_Minutes) a_Cycles += m.l_Cycles;
    answer_error(ip_Dos, "503 Service Unavailable",
                 "Service Unavailable: the record cannot be written (" + std::to_string(a_Cycles) +
                     " cycles and " + std::to_string(m_Closed.size() + (m_HasOpen ? 1 : 0)) +
                     " incidents are not on disk yet); try again later");
    return;
  }

  // The answer is built in memory first. Nothing has gone to the stream when a query fails, so the
  // status can still become 500.
  GString* ap_Body = g_string_new(nullptr);
  bool ok;
  if (a_IsContacts) {
    std::vector<ContactRow> a_Rows;
    bool a_More = false;
    ok = contacts(a_FromMs, a_ToMs, a_Limit, &a_Rows, &a_More);
    if (a_Csv) {
      g_string_append(ap_Body, "id,track_a,track_b,start,end,total_s,closest_cm\r\n");
    } else {
      g_string_append_printf(ap_Body, "{\"from\":\"%s\",\"to\":\"%s\",\"more\":%s,\"contacts\":[",
                             iso_time(a_FromMs, true).c_str(), iso_time(a_ToMs, true).c_str(),
                             a_More ? "true" : "false");
    }
    for (size_t i = 0; i < a_Rows.size(); ++i) {
      const ContactRow& r = a_Rows[i];
      // Both formats take the same arguments in the same order, starting with the separator: a
      // comma before every JSON object but the first, and an empty text for CSV, whose rows end
      // with a line break.
      const char* a_Format = a_Csv
                                 ? "%s%" G_GINT64_FORMAT ",%d,%d,%s,%s,%.1f,%.1f\r\n"
                                 : "%s{\"id\":%" G_GINT64_FORMAT
                                   ",\"track_a\":%d,\"track_b\":%d,\"start\":\"%s\",\"end\":\"%s\","
                                   "\"total_s\":%.1f,\"closest_cm\":%.1f}";
      g_string_append_printf(ap_Body, a_Format, a_Csv || i == 0 ? "" : ",", r.l_Id, r.i_TrackA,
                             r.i_TrackB, iso_time(r.l_StartMs, true).c_str(),
                             iso_time(r.l_EndMs, true).c_str(), r.d_TotalS, r.d_ClosestCm);
    }
    if (!a_Csv) g_string_append(ap_Body, "]}");
  } else if (a_IsIncidents) {
    std::vector<IncidentRow> a_Rows;
    bool a_More = false;
    ok = incidents(a_FromMs, a_ToMs, a_Limit, &a_Rows, &a_More, a_AfterStartMs, a_AfterId,
                   kMaxPageBytes, kMaxAnswerPositions);
    if (a_Csv) {
      g_string_append(ap_Body,
                      "id,start,end,duration_s,peak,min_distance_cm,interrupted,positions\r\n");
    } else {
      g_string_append_printf(ap_Body, "{\"from\":\"%s\",\"to\":\"%s\",\"more\":%s,",
                             iso_time(a_FromMs, true).c_str(), iso_time(a_ToMs, true).c_str(),
                             a_More ? "true" : "false");
      // The cursor names the last incident on this page, and the client sends it back as `after`.
      // Rows are in the same order as the query's comparison, so the next page starts right behind
      // it.
      if (a_More && !a_Rows.empty()) {
        g_string_append_printf(ap_Body, "\"next\":\"%" G_GINT64_FORMAT ".%" G_GINT64_FORMAT "\",",
                               a_Rows.back().l_StartMs, a_Rows.back().l_Id);
      }
      g_string_append(ap_Body, "\"incidents\":[");
    }
    for (size_t i = 0; i < a_Rows.size(); ++i) {
      const IncidentRow& r = a_Rows[i];
      // An incident that is still open has no end, so its duration runs to the last moment
      // recorded, while its end is shown as null or an empty field.
      int64_t a_End = r.l_EndMs != 0 ? r.l_EndMs : r.l_LastMs;
      double a_Duration = static_cast<double>(a_End - r.l_StartMs) / 1000.0;
      std::string a_Start = iso_time(r.l_StartMs, true);
      std::string a_EndText = r.l_EndMs != 0 ? iso_time(r.l_EndMs, true) : "";
      if (a_Csv) {
        gchar* a_Min =
            r.d_MinDistanceCm >= 0 ? g_strdup_printf("%.1f", r.d_MinDistanceCm) : g_strdup("");
        // The CSV gives the number of recorded positions, whereas the JSON lists the points
        // themselves, thinned to the page's limit.
        g_string_append_printf(ap_Body, "%" G_GINT64_FORMAT ",%s,%s,%.3f,%d,%s,%d,%u\r\n", r.l_Id,
                               a_Start.c_str(), a_EndText.c_str(), a_Duration, r.i_Peak, a_Min,
                               r.b_Interrupted ? 1 : 0, static_cast<unsigned>(r.l_PositionCount));
        g_free(a_Min);
        continue;
      }
      // Built as text first, because the field is either a number or the bare word null, which one
      // number format cannot give.
      gchar* a_Min =
          r.d_MinDistanceCm >= 0 ? g_strdup_printf("%.1f", r.d_MinDistanceCm) : g_strdup("null");
      gchar* a_EndJson =
          r.l_EndMs != 0 ? g_strdup_printf("\"%s\"", a_EndText.c_str()) : g_strdup("null");
      g_string_append_printf(ap_Body,
                             "%s{\"id\":%" G_GINT64_FORMAT
                             ",\"start\":\"%s\",\"end\":%s,\"duration_s\":%.3f,\"peak\":%d,"
                             "\"min_distance_cm\":%s,\"interrupted\":%s,\"positions\":[",
                             i == 0 ? "" : ",", r.l_Id, a_Start.c_str(), a_EndJson, a_Duration,
                             r.i_Peak, a_Min, r.b_Interrupted ? "true" : "false");
      g_free(a_Min);
      g_free(a_EndJson);
      for (size_t k = 0; k < r.a_Positions.size(); ++k) {
        g_string_append_printf(ap_Body, "%s[%d,%d]", k == 0 ? "" : ",", r.a_Positions[k].x,
                               r.a_Positions[k].y);
      }
      g_string_append(ap_Body, "]}");
    }
    if (!a_Csv) g_string_append(ap_Body, "]}");
  } else {
    std::vector<StatisticsRow> a_Rows;
    ok = statistics(a_FromMs, a_ToMs, a_BucketS, &a_Rows);
    if (a_Csv) {
      g_string_append(ap_Body,
                      "start,cycles,people_mean,people_max,breach_mean,breach_max,breach_cycles,"
                      "incidents,footfall,dwell_median_s\r\n");
    } else {
      g_string_append_printf(
          ap_Body, "{\"from\":\"%s\",\"to\":\"%s\",\"bucket\":\"%s\",\"buckets\":[",
          iso_time(a_FromMs, true).c_str(), iso_time(a_ToMs, true).c_str(), a_BucketName);
    }
    for (size_t i = 0; i < a_Rows.size(); ++i) {
      const StatisticsRow& r = a_Rows[i];
      // Buckets begin on whole minutes, so the start is shown without milliseconds.
      std::string a_Start = iso_time(r.l_StartS * 1000, false);
      gchar* a_Dwell = r.d_DwellMedianS >= 0 ? g_strdup_printf("%.1f", r.d_DwellMedianS)
                                             : g_strdup(a_Csv ? "" : "null");
      const char* a_Format =
          a_Csv ? "%s%s,%" G_GINT64_FORMAT ",%.3f,%d,%.3f,%d,%" G_GINT64_FORMAT ",%" G_GINT64_FORMAT
                  ",%" G_GINT64_FORMAT ",%s\r\n"
                : "%s{\"start\":\"%s\",\"cycles\":%" G_GINT64_FORMAT
                  ",\"people_mean\":%.3f,\"people_max\":%d,\"breach_mean\":%.3f,\"breach_max\":%d,"
                  "\"breach_cycles\":%" G_GINT64_FORMAT ",\"incidents\":%" G_GINT64_FORMAT
                  ",\"footfall\":%" G_GINT64_FORMAT ",\"dwell_median_s\":%s}";
      // The means are taken here from the stored sums and cycles. That keeps them right for
      // buckets put together from many minutes, where averaging the minutes' means would weight
      // short minutes too heavily.
      g_string_append_printf(ap_Body, a_Format, a_Csv || i == 0 ? "" : ",", a_Start.c_str(),
                             r.l_Cycles, mean(r.l_InAreaSum, r.l_Cycles), r.i_InAreaMax,
                             mean(r.l_BreachSum, r.l_Cycles), r.i_BreachMax, r.l_BreachCycles,
                             r.l_Incidents, r.l_People, a_Dwell);
      g_free(a_Dwell);
    }
    if (!a_Csv) g_string_append(ap_Body, "]}");
  }
  if (ok) {
    answer_body(ip_Dos, a_Csv,
                a_IsContacts    ? "contacts"
                : a_IsIncidents ? "incidents"
                                : "statistics",
                ap_Body);
  } else {
    // Only the log gets SQLite's message; the client receives a general text. The partly built
    // body is dropped below.
    syslog(LOG_ERR, "breach_record: %s failed: %s", ip_Action, sqlite3_errmsg(m_Db));
    answer_error(ip_Dos, "500 Internal Server Error",
                 "Internal Server Error: the record cannot be read");
  }
  g_string_free(ap_Body, TRUE);
}
