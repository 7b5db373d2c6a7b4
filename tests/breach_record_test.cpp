// The breach record on its own: what one incident and its minutes leave in
// the database, a restart within a minute, an incident the process could not
// end, retention and the size cap, the quarantine of a bad file, and the
// HTTP answers with their refusals.
#include "breach_record.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// 2026-12-18T12:00:00Z
const int64_t kT0 = 1797595200000;

// Floor positions of one cycle and its breach flags.
struct Scene {
  std::vector<Vector3> floor;
  std::vector<bool> breacher;
};

Scene pair_at(float x, float gap_cm, bool with_bystander = true) {
  Scene s;
  s.floor = {Vector3(x, 100, 1), Vector3(x + gap_cm, 100, 1)};
  s.breacher = {true, true};
  if (with_bystander) {
    s.floor.push_back(Vector3(900, 900, 1));
    s.breacher.push_back(false);
  }
  return s;
}

class BreachRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = cam_.dir + "/data";
    g_mkdir_with_parents(dir_.c_str(), 0700);
  }

  bool open(breach_record& r, RecordSettings s = default_record_settings(), int64_t now = kT0) {
    return r.open(dir_, s, now);
  }

  std::vector<IncidentRow> all_incidents(breach_record& r) {
    std::vector<IncidentRow> rows;
    bool more = false;
    EXPECT_TRUE(r.incidents(0, INT64_MAX / 2, 10000, &rows, &more));
    return rows;
  }

  std::vector<StatisticsRow> minutes(breach_record& r) {
    std::vector<StatisticsRow> rows;
    EXPECT_TRUE(r.statistics(0, kT0 + 400LL * 86400000, 60, &rows));
    return rows;
  }

  // One HTTP answer: the header block and the body.
  std::string answer(breach_record& r, const std::string& query, int64_t now = kT0 + 3600000) {
    GHashTable* params = soup_like_params(query);
    GOutputStream* mem = g_memory_output_stream_new_resizable();
    GDataOutputStream* dos = g_data_output_stream_new(mem);
    r.answer(static_cast<const char*>(g_hash_table_lookup(params, "action")), params, now, dos);
    g_output_stream_close(G_OUTPUT_STREAM(dos), nullptr, nullptr);
    std::string text(
        static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(mem))),
        g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(mem)));
    g_object_unref(dos);
    g_object_unref(mem);
    g_hash_table_unref(params);
    return text;
  }

  static GHashTable* soup_like_params(const std::string& query) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    gchar** pairs = g_strsplit(query.c_str(), "&", -1);
    for (gchar** p = pairs; *p != nullptr; ++p) {
      gchar** kv = g_strsplit(*p, "=", 2);
      if (kv[0] != nullptr && kv[1] != nullptr) {
        g_hash_table_insert(t, g_uri_unescape_string(kv[0], nullptr),
                            g_uri_unescape_string(kv[1], nullptr));
      }
      g_strfreev(kv);
    }
    g_strfreev(pairs);
    return t;
  }

  HostCamera cam_;
  std::string dir_;
};

// Three seconds of breach at 10 cycles a second, between a start and a stop
// event, inside one minute with quiet cycles around it.
TEST_F(BreachRecordTest, AnIncidentAndItsMinuteAreWrittenAsSeen) {
  breach_record r;
  ASSERT_TRUE(open(r));
  int64_t t = kT0 + 1000;
  for (int i = 0; i < 5; ++i, t += 100) r.note_cycle(t, 1, false, {Vector3(5, 5, 1)}, {false});
  r.note_start(t);
  for (int i = 0; i < 30; ++i, t += 100) {
    Scene s = pair_at(100 + i, i == 17 ? 42.5f : 150.0f);
    r.note_cycle(t, 3, true, s.floor, s.breacher);
    if (i % 7 == 0) {
      ASSERT_TRUE(r.flush(t));
    }
  }
  r.note_stop(t);
  int64_t stop = t;
  r.note_cycle(t, 0, false, {}, {});
  ASSERT_TRUE(r.flush(t));

  auto rows = all_incidents(r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].l_StartMs, kT0 + 1500);
  EXPECT_EQ(rows[0].l_EndMs, stop);
  EXPECT_EQ(rows[0].i_Peak, 2);
  EXPECT_NEAR(rows[0].d_MinDistanceCm, 42.5, 1e-3);
  EXPECT_FALSE(rows[0].b_Interrupted);
  // Sampled once a second: cycles 0, 10 and 20, two people each.
  ASSERT_EQ(rows[0].a_Positions.size(), 6u);
  EXPECT_EQ(rows[0].a_Positions[0].x, 100);
  EXPECT_EQ(rows[0].a_Positions[1].x, 250);
  EXPECT_EQ(rows[0].a_Positions[2].x, 110);
  EXPECT_EQ(rows[0].a_Positions[5].y, 100);

  auto m = minutes(r);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].l_StartS * 1000, kT0);
  EXPECT_EQ(m[0].l_Cycles, 36);
  EXPECT_EQ(m[0].l_InAreaSum, 5 + 90);
  EXPECT_EQ(m[0].i_InAreaMax, 3);
  EXPECT_EQ(m[0].l_BreachSum, 60);
  EXPECT_EQ(m[0].i_BreachMax, 2);
  EXPECT_EQ(m[0].l_BreachCycles, 30);
  EXPECT_EQ(m[0].l_Incidents, 1);
}

// A second process in the same minute adds to the minute instead of
// replacing it; an incident the first one left open ends with its last
// recorded second and is marked interrupted.
TEST_F(BreachRecordTest, ARestartAddsToTheMinuteAndEndsTheOpenIncident) {
  {
    breach_record r;
    ASSERT_TRUE(open(r));
    Scene s = pair_at(0, 80);
    for (int i = 0; i < 10; ++i) r.note_cycle(kT0 + i * 100, 3, true, s.floor, s.breacher);
    r.note_start(kT0 + 1000);
    r.note_cycle(kT0 + 1000, 3, true, s.floor, s.breacher);
    r.note_cycle(kT0 + 1500, 3, true, s.floor, s.breacher);
    ASSERT_TRUE(r.flush(kT0 + 1500));
    // Killed here: never closed, nothing more written.
  }
  breach_record r;
  ASSERT_TRUE(open(r, default_record_settings(), kT0 + 5000));
  r.note_cycle(kT0 + 5000, 7, false, {}, {});
  ASSERT_TRUE(r.flush(kT0 + 5000));
  auto rows = all_incidents(r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].l_EndMs, kT0 + 1500);
  EXPECT_TRUE(rows[0].b_Interrupted);
  EXPECT_EQ(rows[0].i_Peak, 2);
  auto m = minutes(r);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].l_Cycles, 13);
  EXPECT_EQ(m[0].i_InAreaMax, 7);
  EXPECT_EQ(m[0].l_BreachCycles, 12);
}

// Rows older than the retention go at the next prune, the rest stays; with a
// small cap the oldest rows go first until the database fits.
TEST_F(BreachRecordTest, RetentionAndSizeCapDropTheOldestRows) {
  const int64_t kDay = 86400000;
  RecordSettings s = default_record_settings();
  s.i_RetentionDays = 10;
  breach_record r;
  ASSERT_TRUE(open(r, s, kT0 - 30 * kDay));
  Scene sc = pair_at(0, 50);
  for (int day : {-30, -11, -9, 0}) {
    int64_t t = kT0 + day * kDay;
    r.note_start(t);
    r.note_cycle(t, 2, true, sc.floor, sc.breacher);
    r.note_stop(t + 2000);
    r.note_cycle(t + 60000, 2, false, {}, {});
    ASSERT_TRUE(r.flush(t + 60000));
  }
  r.prune(kT0);
  auto rows = all_incidents(r);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].l_StartMs, kT0);
  EXPECT_EQ(rows[1].l_StartMs, kT0 - 9 * kDay);
  EXPECT_EQ(rows[1].a_Positions.size(), 2u);
  auto m = minutes(r);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.front().l_StartS * 1000, kT0 - 9 * kDay);
  r.close(kT0);

  // About 16 bytes a minute: two days of minutes (48 KB) are over a 40 KB
  // cap (of which the schema and the eight tables and indexes take a page
  // each, 36 KB).
  s = default_record_settings();
  s.l_MaxBytes = 40 * 1024;
  ASSERT_TRUE(open(r, s, kT0));
  for (int64_t t = kT0; t < kT0 + 2 * kDay; t += 60000) r.note_cycle(t, 1, false, {}, {});
  ASSERT_TRUE(r.flush(kT0 + 2 * kDay));
  r.prune(kT0 + 2 * kDay);
  m = minutes(r);
  ASSERT_FALSE(m.empty());
  EXPECT_GT(m.front().l_StartS * 1000, kT0 + 9 * 3600000);      // the oldest went
  EXPECT_EQ(m.back().l_StartS * 1000, kT0 + 2 * kDay - 60000);  // the newest stayed
  r.close(kT0 + 2 * kDay);
  GStatBuf st;
  ASSERT_EQ(g_stat((dir_ + "/history.db").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 40 * 1024);

  // A record far over its cap (40 days of minutes, about 650 KB, against
  // 64 KB) is brought under it by one pass, and keeps its newest days.
  ASSERT_EQ(std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
  s = default_record_settings();
  ASSERT_TRUE(open(r, s, kT0));
  for (int64_t t = kT0; t < kT0 + 40 * kDay; t += 60000) {
    r.note_cycle(t, 1, false, {}, {});
    if (t % (3600000) == 0) {
      ASSERT_TRUE(r.flush(t));
    }
  }
  r.close(kT0 + 40 * kDay);
  s.l_MaxBytes = 64 * 1024;
  ASSERT_TRUE(open(r, s, kT0 + 40 * kDay));
  m = minutes(r);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().l_StartS * 1000, kT0 + 40 * kDay - 60000);
  EXPECT_GT(m.size(), 1000u) << "more went than the cap asks";
  EXPECT_LT(m.size(), 5000u);
  r.close(kT0 + 40 * kDay);
  ASSERT_EQ(g_stat((dir_ + "/history.db").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 64 * 1024);
}

// One line a bucket: its start and its counts.
std::string statistics_text(const std::vector<StatisticsRow>& rows) {
  std::ostringstream out;
  for (const StatisticsRow& x : rows) {
    out << x.l_StartS << ' ' << x.l_Cycles << ' ' << x.l_InAreaSum << ' ' << x.i_InAreaMax << ' '
        << x.l_BreachSum << ' ' << x.i_BreachMax << ' ' << x.l_BreachCycles << ' ' << x.l_Incidents
        << '\n';
  }
  return out.str();
}

// Buckets by hour or day as a scan of the minute buckets of the same range
// makes them.
std::vector<StatisticsRow> sum_minutes(const std::vector<StatisticsRow>& minutes,
                                       int64_t bucket_s) {
  std::map<int64_t, StatisticsRow> buckets;
  for (const StatisticsRow& m : minutes) {
    int64_t key = m.l_StartS - ((m.l_StartS % bucket_s) + bucket_s) % bucket_s;
    StatisticsRow& b = buckets[key];
    b.l_StartS = key;
    b.l_Cycles += m.l_Cycles;
    b.l_InAreaSum += m.l_InAreaSum;
    b.i_InAreaMax = std::max(b.i_InAreaMax, m.i_InAreaMax);
    b.l_BreachSum += m.l_BreachSum;
    b.i_BreachMax = std::max(b.i_BreachMax, m.i_BreachMax);
    b.l_BreachCycles += m.l_BreachCycles;
    b.l_Incidents += m.l_Incidents;
  }
  std::vector<StatisticsRow> rows;
  for (const auto& kv : buckets) rows.push_back(kv.second);
  return rows;
}

// Three days of a changing scene with incidents, a restart inside a minute,
// a retention that cuts into the oldest day every minute, and an incident
// still open: every answer by hour and by day, over ranges that begin and
// end anywhere, is the one the minutes give.
TEST_F(BreachRecordTest, HourAndDayStatisticsAreTheSumsOfTheirMinutes) {
  const int64_t kHour = 3600000, kDay = 86400000;
  const int64_t start = kT0 - 11 * kHour + 4321;  // 01:00:04.321Z
  RecordSettings s = default_record_settings();
  s.i_RetentionDays = 2;
  breach_record r;
  ASSERT_TRUE(open(r, s, start));
  unsigned k = 7;
  bool open_incident = false;
  int64_t t = start;
  for (; t < start + 3 * kDay; t += 7000) {
    if ((t / kHour) % 6 == 2) continue;  // quiet hours
    k = k * 1103515245u + 12345u;
    int in_area = static_cast<int>((k >> 16) % 6);
    bool breaching = in_area >= 4;
    if (breaching && !open_incident) r.note_start(t), open_incident = true;
    Scene sc = pair_at(10, 40.0f + static_cast<float>(k % 50));
    r.note_cycle(t, in_area, breaching, breaching ? sc.floor : std::vector<Vector3>{},
                 breaching ? sc.breacher : std::vector<bool>{});
    if (!breaching && open_incident && (k >> 9) % 4 == 0) r.note_stop(t), open_incident = false;
    if ((t / 7000) % 9 == 0) {
      ASSERT_TRUE(r.flush(t));
    }
    if (t - start > kDay + 30000 && t - start <= kDay + 37000) {
      r.close(t);  // a restart within the minute
      ASSERT_TRUE(open(r, s, t));
      open_incident = false;
    }
  }
  if (!open_incident) r.note_start(t);
  r.note_cycle(t, 2, true, pair_at(0, 30).floor, pair_at(0, 30).breacher);
  ASSERT_TRUE(r.flush(t));

  const int64_t end = t + 1;
  const struct {
    int64_t from, to;
  } kRanges[] = {
      {0, end + kDay},
      {start, end},
      {start + 17 * 60000 + 500, end - 3 * kHour - 59999},   // mid-minute at both ends
      {kT0 - kDay, kT0 + kDay},                              // whole days
      {kT0 + 5 * kHour + 60000, kT0 + 5 * kHour + 1800000},  // inside one hour
      {kT0 + 20 * kHour, kT0 + 30 * kHour},                  // across midnight
      {kT0 + kHour - 1, kT0 + 2 * kHour + 1},
      {end - 2 * kHour, end},
  };
  int compared = 0;
  for (const auto& range : kRanges) {
    std::vector<StatisticsRow> by_minute;
    ASSERT_TRUE(r.statistics(range.from, range.to, 60, &by_minute));
    for (int64_t bucket_s : {3600, 86400}) {
      std::vector<StatisticsRow> rows;
      ASSERT_TRUE(r.statistics(range.from, range.to, static_cast<int32_t>(bucket_s), &rows));
      EXPECT_EQ(statistics_text(rows), statistics_text(sum_minutes(by_minute, bucket_s)))
          << "from " << range.from << " to " << range.to << " by " << bucket_s << " s";
      compared += static_cast<int>(rows.size());
    }
  }
  EXPECT_GT(compared, 100);
  std::vector<StatisticsRow> days;
  ASSERT_TRUE(r.statistics(0, end + kDay, 86400, &days));
  ASSERT_FALSE(days.empty());
  EXPECT_GE(days.front().l_StartS * 1000, end - 3 * kDay) << "the retention left older days";
  r.close(t);
}

// A record written by the code before the roll-ups (see
// tests/data/make_history_before_rollups.sh) is upgraded in place when it
// opens: the same answers as that code gave, and not a row lost.
TEST_F(BreachRecordTest, ARecordWithoutRollupsIsUpgradedInPlace) {
  const std::string data = std::string(SDM_SOURCE_DIR) + "/tests/data/history_before_rollups";
  std::ifstream dump_file(data + ".sql");
  std::stringstream dump;
  dump << dump_file.rdbuf();
  ASSERT_FALSE(dump.str().empty());
  const std::string path = dir_ + "/history.db";
  auto counts = [&]() {
    sqlite3* db = nullptr;
    std::string text;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const char* table : {"minutes", "incidents", "positions"}) {
      sqlite3_stmt* st = nullptr;
      std::string sql = std::string("SELECT count(*) FROM ") + table;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      text += std::string(table) + " " + std::to_string(sqlite3_column_int64(st, 0)) + "\n";
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, dump.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const std::string before = counts();
  ASSERT_EQ(before, "minutes 1261\nincidents 344\npositions 1507\n");

  breach_record r;
  ASSERT_TRUE(open(r, default_record_settings(), kT0 + 3 * 86400000LL));
  std::ifstream expected(data + ".statistics");
  std::string word;
  int queries = 0;
  while (expected >> word) {
    ASSERT_EQ(word, "query");
    int64_t from = 0, to = 0, bucket = 0;
    size_t n = 0;
    expected >> from >> to >> bucket >> n;
    std::string want, line;
    std::getline(expected, line);
    for (size_t i = 0; i < n && std::getline(expected, line); ++i) want += line + "\n";
    std::vector<StatisticsRow> rows;
    ASSERT_TRUE(r.statistics(from, to, static_cast<int32_t>(bucket), &rows));
    EXPECT_EQ(statistics_text(rows), want) << "from " << from << " to " << to << " by " << bucket;
    ++queries;
  }
  EXPECT_EQ(queries, 7);
  r.close(kT0 + 3 * 86400000LL);
  EXPECT_EQ(counts(), before);
  // Opened again, it is not built a second time, and still answers.
  ASSERT_TRUE(open(r, default_record_settings(), kT0 + 3 * 86400000LL));
  std::vector<StatisticsRow> days;
  ASSERT_TRUE(r.statistics(0, kT0 + 3 * 86400000LL, 86400, &days));
  EXPECT_EQ(days.size(), 3u);
  r.close(kT0 + 3 * 86400000LL);
}

// A file that is no database, one cut short, and one whose tables are not
// ours: each is kept aside as it was, with a critical log line, and the new
// record works.
TEST_F(BreachRecordTest, AnUnreadableFileIsKeptAsideAndAFreshRecordStarts) {
  std::string good;
  {
    breach_record r;
    ASSERT_TRUE(open(r));
    for (int64_t t = kT0; t < kT0 + 3 * 86400000LL; t += 60000) r.note_cycle(t, 1, false, {}, {});
    r.close(kT0);
    std::ifstream in(dir_ + "/history.db", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    good = text.str();
    ASSERT_GT(good.size(), 20000u);
  }
  auto foreign = [this] {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ + "/history.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE minutes(a TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  };
  // A damaged page in the main file while its -wal holds later, sound
  // writes: nothing of the -wal may be written into the file before it is
  // moved aside.
  std::string damaged, wal;
  {
    std::string src = cam_.dir + "/wal-source.db";
    ASSERT_TRUE(g_file_set_contents(src.c_str(), good.data(), good.size(), nullptr));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(src.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE later(a); INSERT INTO later VALUES(1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    gchar* text = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(src.c_str(), &text, &size, nullptr));
    damaged.assign(text, size);
    g_free(text);
    ASSERT_TRUE(g_file_get_contents((src + "-wal").c_str(), &text, &size, nullptr));
    wal.assign(text, size);
    g_free(text);
    sqlite3_close(db);
    ASSERT_GT(wal.size(), 4096u);
    damaged.replace(8192, 4096, std::string(4096, '\0'));
  }
  struct Case {
    const char* name;
    std::string content;  // empty: made by `foreign`
    std::string wal;      // the -wal beside it, if any
  } cases[] = {
      {"not a database", std::string(5000, 'x'), ""},
      {"cut short", good.substr(0, 8192) + std::string(8192, '\0') + good.substr(16384, 4096), ""},
      {"foreign tables", "", ""},
      {"damaged page under a valid -wal", damaged, wal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    if (c.content.empty()) {
      foreign();
    } else {
      ASSERT_TRUE(g_file_set_contents((dir_ + "/history.db").c_str(), c.content.data(),
                                      c.content.size(), nullptr));
    }
    if (!c.wal.empty()) {
      ASSERT_TRUE(g_file_set_contents((dir_ + "/history.db-wal").c_str(), c.wal.data(),
                                      c.wal.size(), nullptr));
    }
    std::string before;
    {
      std::ifstream in(dir_ + "/history.db", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      before = text.str();
    }
    hostcam::log_capture_begin();
    breach_record r;
    ASSERT_TRUE(open(r));
    auto lines = hostcam::log_capture_end();
    int crit = 0;
    for (const auto& l : lines) {
      if (l.priority == LOG_CRIT && l.message.find("kept it as") != std::string::npos) ++crit;
    }
    EXPECT_EQ(crit, 1);
    GDir* d = g_dir_open(dir_.c_str(), 0, nullptr);
    std::string aside;
    for (const char* e; (e = g_dir_read_name(d)) != nullptr;) {
      if (g_str_has_prefix(e, "history.db.unreadable-") && !g_str_has_suffix(e, "-wal") &&
          !g_str_has_suffix(e, "-shm")) {
        aside = dir_ + "/" + e;
      }
    }
    g_dir_close(d);
    ASSERT_FALSE(aside.empty());
    std::ifstream in(aside, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str() == before) << "the file kept aside is not the file as it was";
    if (!c.wal.empty()) {
      std::ifstream wal_in(aside + "-wal", std::ios::binary);
      std::stringstream wal_text;
      wal_text << wal_in.rdbuf();
      EXPECT_TRUE(wal_text.str() == c.wal) << "the -wal kept aside is not the -wal as it was";
    }
    EXPECT_TRUE(all_incidents(r).empty());
    EXPECT_TRUE(minutes(r).empty());
    r.note_cycle(kT0, 1, false, {}, {});
    EXPECT_TRUE(r.flush(kT0));
    EXPECT_EQ(minutes(r).size(), 1u);
  }
}

// While the record cannot be written (a full disk), an answer would leave
// out what is still in memory: it is a 503 saying so, not a part as the
// whole; once writing works again the answer holds every cycle.
TEST_F(BreachRecordTest, AnswersSayWhenCyclesCannotReachTheDisk) {
  breach_record r;
  ASSERT_TRUE(open(r));
  r.note_cycle(kT0, 1, false, {}, {});
  ASSERT_TRUE(r.flush(kT0));
  const std::string query = "action=get_statistics&bucket=day&from=1797552000&to=1797638400";
  {
    FileSizeLimit limit(1);
    for (int i = 1; i <= 180; ++i) r.note_cycle(kT0 + i * 1000, 1, false, {}, {});
    EXPECT_FALSE(r.flush(kT0 + 180000));
    EXPECT_EQ(answer(r, query),
              "Content-Type: text/plain\r\nStatus: 503 Service Unavailable\r\n\r\nService "
              "Unavailable: the record cannot be written (180 cycles and 0 incidents are not on "
              "disk yet); try again later");
  }
  const std::string whole = answer(r, query);
  EXPECT_NE(whole.find("Status: 200 OK"), std::string::npos) << whole;
  EXPECT_NE(whole.find("\"cycles\":181,"), std::string::npos) << whole;
}

// A large record is answered in pages of bounded size, each incident with
// at most 64 of its positions (first and last among them); `next` continues
// a page with `after`, and the pages together hold every incident once.
TEST_F(BreachRecordTest, IncidentsComeInBoundedPagesThatContinue) {
  breach_record r;
  ASSERT_TRUE(open(r));
  const int kIncidents = 400;
  for (int i = 0; i < kIncidents; ++i) {
    int64_t t = kT0 + i * 120000LL;
    r.note_start(t);
    for (int s = 0; s < 60; ++s) {
      Scene scene = pair_at(static_cast<float>(s), 120, false);
      r.note_cycle(t + s * 1000, 2, true, scene.floor, scene.breacher);
    }
    r.note_stop(t + 60000);
    if (i % 50 == 0) {
      ASSERT_TRUE(r.flush(t + 60000));
    }
  }
  const int64_t kEnd = kT0 + kIncidents * 120000LL;
  std::string range = "action=get_incidents&limit=10000&from=0&to=" + std::to_string(kEnd / 1000);
  std::map<std::string, int> seen;
  std::string after;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    ASSERT_LT(pages, 10);
    std::string page = answer(r, range + (after.empty() ? "" : "&after=" + after), kEnd);
    ASSERT_NE(page.find("Status: 200 OK"), std::string::npos) << page.substr(0, 300);
    EXPECT_LE(page.size(), 300u * 1024);
    more = page.find("\"more\":true") != std::string::npos;
    size_t next = page.find("\"next\":\"");
    EXPECT_EQ(next != std::string::npos, more);
    if (more) after = page.substr(next + 8, page.find('"', next + 8) - next - 8);
    for (size_t at = page.find("{\"id\":"); at != std::string::npos;
         at = page.find("{\"id\":", at + 1)) {
      ++seen[page.substr(at + 6, page.find(',', at) - at - 6)];
      size_t from = page.find("\"positions\":[", at) + 13;
      size_t to = page.find("]}", from);
      std::string positions = page.substr(from, to - from);
      EXPECT_EQ(std::count(positions.begin(), positions.end(), '['), 64);
      EXPECT_EQ(positions.rfind("[0,100],", 0), 0u) << positions.substr(0, 40);
      EXPECT_EQ(positions.substr(positions.size() - 10), ",[179,100]") << positions;
    }
  }
  EXPECT_GE(pages, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kIncidents));
  for (const auto& id : seen) EXPECT_EQ(id.second, 1) << "incident " << id.first;
  // The CSV still counts every position of an incident.
  std::string csv = answer(
      r, "action=get_incidents&limit=1&format=csv&from=0&to=" + std::to_string(kEnd / 1000), kEnd);
  EXPECT_NE(csv.find(",0,120\r\n"), std::string::npos) << csv;
  EXPECT_NE(answer(r, "action=get_incidents&after=12x", kEnd).find("after is not"),
            std::string::npos);
}

TEST_F(BreachRecordTest, HttpAnswersJsonCsvAndRefusesBadParameters) {
  breach_record r;
  ASSERT_TRUE(open(r));
  Scene s = pair_at(10, 120, false);
  r.note_start(kT0 + 60000);
  r.note_cycle(kT0 + 60000, 2, true, s.floor, s.breacher);
  r.note_stop(kT0 + 62500);

  const std::string json = answer(r, "action=get_incidents&from=2026-12-18T11:00:00Z");
  EXPECT_EQ(
      json,
      "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n"
      "{\"from\":\"2026-12-18T11:00:00.000Z\",\"to\":\"2026-12-18T13:00:00.000Z\","
      "\"more\":false,\"incidents\":[{\"id\":1,\"start\":\"2026-12-18T12:01:00.000Z\","
      "\"end\":\"2026-12-18T12:01:02.500Z\",\"duration_s\":2.500,\"peak\":2,"
      "\"min_distance_cm\":120.0,\"interrupted\":false,\"positions\":[[10,100],[130,100]]}]}");
  EXPECT_EQ(answer(r, "action=get_incidents&format=csv"),
            "Content-Type: text/csv; charset=utf-8\r\nContent-Disposition: attachment; "
            "filename=\"incidents.csv\"\r\nStatus: 200 OK\r\n\r\n"
            "id,start,end,duration_s,peak,min_distance_cm,interrupted,positions\r\n"
            "1,2026-12-18T12:01:00.000Z,2026-12-18T12:01:02.500Z,2.500,2,120.0,0,2\r\n");
  EXPECT_EQ(answer(r, "action=get_statistics&from=1797595200&bucket=hour&format=csv"),
            "Content-Type: text/csv; charset=utf-8\r\nContent-Disposition: attachment; "
            "filename=\"statistics.csv\"\r\nStatus: 200 OK\r\n\r\n"
            "start,cycles,people_mean,people_max,breach_mean,breach_max,breach_cycles,incidents,"
            "footfall,dwell_median_s\r\n"
            "2026-12-18T12:00:00Z,1,2.000,2,2.000,2,1,1,0,\r\n");
  EXPECT_EQ(answer(r, "action=get_statistics&bucket=day&from=0&to=0"),
            "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n"
            "{\"from\":\"1970-01-01T00:00:00.000Z\",\"to\":\"1970-01-01T00:00:00.000Z\","
            "\"bucket\":\"day\",\"buckets\":[]}");
  // Leading zeros are still the same number of seconds.
  EXPECT_EQ(answer(r, "action=get_statistics&bucket=day&from=0000000000000&to=0000000000001"),
            "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n"
            "{\"from\":\"1970-01-01T00:00:00.000Z\",\"to\":\"1970-01-01T00:00:01.000Z\","
            "\"bucket\":\"day\",\"buckets\":[]}");
  // The limit keeps the newest and says that more matched.
  r.note_start(kT0 + 120000);
  r.note_stop(kT0 + 121000);
  const std::string limited = answer(r, "action=get_incidents&limit=1");
  EXPECT_NE(limited.find("\"more\":true"), std::string::npos);
  EXPECT_NE(limited.find("\"id\":2"), std::string::npos);
  EXPECT_EQ(limited.find("\"id\":1"), std::string::npos);

  struct Case {
    const char* query;
    const char* reason;
  } refused[] = {
      {"action=get_incidents&from=yesterday",
       "from is neither Unix seconds nor an ISO 8601 date and time"},
      {"action=get_incidents&to=99999999999999", "to is out of range"},
      {"action=get_incidents&from=1797595300&to=1797595200", "from is later than to"},
      {"action=get_incidents&limit=0", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&limit=5x", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&limit=%205", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&limit=%2B5", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&limit=%095", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&limit=%0A5", "limit is not a whole number from 1 to 10000"},
      {"action=get_incidents&from=0000000001797595200000", "from is out of range"},
      {"action=get_incidents&format=xml", "format is neither json nor csv"},
      {"action=get_contacts&limit=0", "limit is not a whole number from 1 to 10000"},
      {"action=get_contacts&format=xml", "format is neither json nor csv"},
      {"action=get_contacts&from=1797595300&to=1797595200", "from is later than to"},
      {"action=get_statistics&bucket=week", "bucket is not minute, hour or day"},
      {"action=get_statistics&bucket=minute&from=0",
       "more than 50000 buckets; use a larger bucket or a shorter range"},
      {"action=get_statistics&to=1969-12-31T23:59:59Z", "to is out of range"},
      {"action=get_statistics&from=1%27%3B%20DROP%20TABLE%20minutes%3B--",
       "from is neither Unix seconds nor an ISO 8601 date and time"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(
        answer(r, c.query),
        std::string("Content-Type: text/plain\r\nStatus: 400 Bad Request\r\n\r\nBad Request: ") +
            c.reason)
        << c.query;
  }
  r.close(kT0);
  EXPECT_EQ(answer(r, "action=get_statistics"),
            "Content-Type: text/plain\r\nStatus: 503 Service Unavailable\r\n\r\nService "
            "Unavailable: the record is not open");
}

// Close contacts come back under the incidents' rules, newest first; the
// stays of tracked people give each bucket they overlap its footfall and
// median dwell; both outlive a reopening and go with the retention.
TEST_F(BreachRecordTest, ContactsAndFootfall) {
  breach_record r;
  ASSERT_TRUE(open(r));
  r.note_contact({0, 3, 7, kT0 + 60000, kT0 + 1020000, 930.4, 85.25});
  r.note_contact({0, 1, 2, kT0 + 120000, kT0 + 1200000, 1000, 40});
  // Stays: two in the first minute only (10 s and 30 s), one over the first
  // three minutes (150 s).
  r.note_visit(1, kT0 + 1000, kT0 + 11000);
  r.note_visit(2, kT0 + 5000, kT0 + 35000);
  r.note_visit(3, kT0 + 2000, kT0 + 152000);
  ASSERT_TRUE(r.flush(kT0 + 1200000));
  r.close(kT0 + 1200000);
  ASSERT_TRUE(open(r, default_record_settings(), kT0 + 1200000));

  EXPECT_EQ(answer(r, "action=get_contacts&from=2026-12-18T12:00:00Z&limit=1"),
            "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n"
            "{\"from\":\"2026-12-18T12:00:00.000Z\",\"to\":\"2026-12-18T13:00:00.000Z\","
            "\"more\":true,\"contacts\":[{\"id\":2,\"track_a\":1,\"track_b\":2,"
            "\"start\":\"2026-12-18T12:02:00.000Z\",\"end\":\"2026-12-18T12:20:00.000Z\","
            "\"total_s\":1000.0,\"closest_cm\":40.0}]}");
  EXPECT_EQ(answer(r, "action=get_contacts&format=csv&to=2026-12-18T12:01:30Z"),
            "Content-Type: text/csv; charset=utf-8\r\nContent-Disposition: attachment; "
            "filename=\"contacts.csv\"\r\nStatus: 200 OK\r\n\r\n"
            "id,track_a,track_b,start,end,total_s,closest_cm\r\n"
            "1,3,7,2026-12-18T12:01:00.000Z,2026-12-18T12:17:00.000Z,930.4,85.2\r\n");

  std::vector<StatisticsRow> rows;
  ASSERT_TRUE(r.statistics(kT0, kT0 + 3600000, 60, &rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].l_People, 3);
  EXPECT_DOUBLE_EQ(rows[0].d_DwellMedianS, 30);
  EXPECT_EQ(rows[1].l_People, 1);
  EXPECT_EQ(rows[2].l_People, 1);
  EXPECT_DOUBLE_EQ(rows[2].d_DwellMedianS, 150);
  ASSERT_TRUE(r.statistics(kT0, kT0 + 3600000, 3600, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].l_People, 3);  // each person once in the hour
  EXPECT_DOUBLE_EQ(rows[0].d_DwellMedianS, 30);

  // Past the retention everything goes.
  r.prune(kT0 + 91LL * 86400000);
  std::vector<ContactRow> contacts;
  bool more = true;
  ASSERT_TRUE(r.contacts(0, INT64_MAX / 2, 10, &contacts, &more));
  EXPECT_TRUE(contacts.empty());
  ASSERT_TRUE(r.statistics(kT0, kT0 + 3600000, 3600, &rows));
  EXPECT_TRUE(rows.empty());
}

}  // namespace
