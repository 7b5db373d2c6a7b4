// What the breach record costs the analysis: note_cycle runs in every cycle
// (memory only), flush once a second on the main loop (one WAL transaction:
// the minute's counts, the open incident and its sampled positions). The
// cycle's own work outside the inference to compare with is the distance
// step with 12 feet here (social_distance_bench) plus the frame conversion
// (detector_bench, BM_Conversion); see the breach record's notes.
//
// BM_FlushSecond is one second of recording at the given cycles per second
// (noted, then written); divide by that number for the share of one cycle.
//
// BM_Statistics answers get_statistics from a record of a year of minutes
// and 100,000 incidents written as the application writes them: 30 days by
// hour and 365 days by day, ending now (not on a bucket boundary).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "breach_record.h"

namespace {

// A scratch folder for the database, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = std::string(g_get_tmp_dir()) + "/sdm-record-bench-XXXXXX";
    dir = g_mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
  }
  ~Scratch() {
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) return;
    }
  }
  std::string dir;
};

// 12 people on the floor, 3 of them in breach.
void scene(std::vector<Vector3>* floor, std::vector<bool>* breacher) {
  for (int i = 0; i < 12; ++i) {
    floor->push_back(Vector3(100.0f * i, 50.0f * (i % 3), 1.0f));
    breacher->push_back(i < 3);
  }
  (*floor)[1] = Vector3(60, 0, 1);
  (*floor)[2] = Vector3(20, 90, 1);
}

// A record open in a scratch folder, with an incident running since t and
// the scene's 12 people to note.
struct Recording {
  Recording() {
    ok = record.open(scratch.dir, default_record_settings(), t);
    scene(&floor, &breacher);
    if (ok) record.note_start(t);
  }
  Scratch scratch;
  breach_record record;
  std::vector<Vector3> floor;
  std::vector<bool> breacher;
  int64_t t = 1797595200000;
  bool ok = false;
};

void BM_NoteCycle(benchmark::State& state) {
  Recording r;
  if (!r.ok) {
    state.SkipWithError("cannot open the record");
    return;
  }
  breach_record& record = r.record;
  int64_t& t = r.t;
  for (auto _ : state) {
    record.note_cycle(t, 12, true, r.floor, r.breacher);
    t += 1;  // 1 ms: positions are sampled once in 1000 cycles
    if ((t & 0xffff) == 0) {
      state.PauseTiming();
      record.flush(t);
      state.ResumeTiming();
    }
  }
  record.close(t);
}

void BM_FlushSecond(benchmark::State& state) {
  const int per_second = static_cast<int>(state.range(0));
  Recording r;
  if (!r.ok) {
    state.SkipWithError("cannot open the record");
    return;
  }
  breach_record& record = r.record;
  int64_t& t = r.t;
  for (auto _ : state) {
    for (int i = 0; i < per_second; ++i) {
      record.note_cycle(t, 12, true, r.floor, r.breacher);
      t += 1000 / per_second;
    }
    record.flush(t);
  }
  record.close(t);
  state.counters["per_cycle_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * per_second,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A year of minutes (a cycle every 20 s) and 100,000 incidents of 30 s,
// written once for every statistics benchmark.
struct YearRecord {
  YearRecord() {
    RecordSettings settings = default_record_settings();
    settings.i_RetentionDays = 400;
    settings.l_MaxBytes = 1LL << 32;
    const int64_t year_ms = 365LL * 86400000;
    start = end - year_ms;
    ok = record.open(scratch.dir, settings, start);
    std::vector<Vector3> floor;
    std::vector<bool> breacher;
    scene(&floor, &breacher);
    const int64_t incident_every = year_ms / 100000;
    int64_t next_incident = start;
    int64_t last_flush = start;
    for (int64_t t = start; ok && t < end; t += 20000) {
      bool starts = t >= next_incident;
      if (starts) {
        record.note_start(t);
        next_incident += incident_every;
      }
      record.note_cycle(t, 4, starts, floor, breacher);
      if (starts) record.note_stop(t + 30000);
      if (t - last_flush >= 12 * 3600000) {
        ok = record.flush(t);
        last_flush = t;
      }
    }
    ok = ok && record.flush(end);
  }
  Scratch scratch;
  breach_record record;
  int64_t end = 1797595200000 + 1234567;  // 2026-12-18T12:20:34.567Z
  int64_t start = 0;
  bool ok = false;
};

void BM_Statistics(benchmark::State& state) {
  static YearRecord year;
  if (!year.ok) {
    state.SkipWithError("cannot write the record");
    return;
  }
  const int32_t bucket_s = static_cast<int32_t>(state.range(0));
  const int64_t from = year.end - state.range(1) * 86400000;
  std::vector<StatisticsRow> rows;
  for (auto _ : state) {
    if (!year.record.statistics(from, year.end, bucket_s, &rows)) {
      state.SkipWithError("statistics failed");
      return;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["buckets"] = static_cast<double>(rows.size());
}

}  // namespace

BENCHMARK(BM_NoteCycle)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FlushSecond)->Arg(2)->Arg(10)->Arg(25)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Statistics)
    ->ArgNames({"bucket_s", "days"})
    ->Args({3600, 30})
    ->Args({86400, 365})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
