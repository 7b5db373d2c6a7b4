#!/usr/bin/env bash
# Makes tests/data/history_before_rollups.{sql,statistics}: a record written
# by the breach record as it was before the hour and day roll-ups (commit
# 6118773), as an SQL dump, and that code's statistics answers on it. The
# record test upgrades the dump and compares today's answers with these.
#
#   tests/data/make_history_before_rollups.sh      (from the repository root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$root" show 6118773:app/breach_record.cpp >"$work/breach_record.cpp"
git -C "$root" show 6118773:app/breach_record.h >"$work/breach_record.h"
cat >"$work/driver.cpp" <<'CPP'
// Writes a record with the earlier layout and prints its statistics answers.
#include <cstdio>
#include <string>
#include <vector>
#include "breach_record.h"

int main(int argc, char** argv) {
  std::string dir = argv[1];
  const int64_t t0 = 1797595200000 + 10 * 3600000 + 30 * 60000 + 7000;  // 2026-12-18T22:30:07Z
  const int64_t span = 27 * 3600000LL;
  if (argv[2][0] == 'w') {
    breach_record r;
    RecordSettings s = default_record_settings();
    if (!r.open(dir, s, t0)) return 1;
    bool open = false;
    unsigned k = 12345;
    for (int64_t t = t0; t < t0 + span; t += 20000) {
      int64_t h = (t / 3600000) % 24;
      if (h % 5 == 3) continue;  // quiet hours: no cycles at all
      k = k * 1103515245u + 12345u;
      int in_area = (k >> 16) % 7;
      bool breaching = in_area >= 6;
      std::vector<Vector3> floor;
      std::vector<bool> br;
      for (int i = 0; i < in_area; ++i) {
        floor.push_back(Vector3(100.0f * i + (k % 13), 40.0f * (i % 2), 1));
        br.push_back(breaching && i < 2 + (k >> 24) % 3);
      }
      if (breaching && !open) { r.note_start(t); open = true; }
      r.note_cycle(t, in_area, breaching, floor, br);
      if (!breaching && open && (k >> 8) % 3 == 0) { r.note_stop(t); open = false; }
      if ((t / 20000) % 5 == 0) r.flush(t);
    }
    // An incident left open by a process that ended without closing.
    r.note_start(t0 + span);
    r.note_cycle(t0 + span, 2, true, {Vector3(0, 0, 1), Vector3(50, 0, 1)}, {true, true});
    r.flush(t0 + span);
    return 0;
  }
  breach_record r;
  if (!r.open(dir, default_record_settings(), t0 + span + 1000)) return 1;
  struct Q { int64_t from, to; int32_t bucket; } qs[] = {
      {0, t0 + 400LL * 86400000, 3600},
      {0, t0 + 400LL * 86400000, 86400},
      {t0 + 37 * 60000 + 13500, t0 + span - 2 * 3600000 - 5500, 3600},
      {t0 + 37 * 60000 + 13500, t0 + span - 2 * 3600000 - 5500, 86400},
      {t0 + 80 * 60000, t0 + span - 30 * 60000, 86400},
      {t0 + 5 * 3600000 + 600000, t0 + 5 * 3600000 + 2400000, 3600},
      {t0 + 3600000, t0 + 9 * 3600000, 60},
  };
  for (const Q& q : qs) {
    std::vector<StatisticsRow> rows;
    if (!r.statistics(q.from, q.to, q.bucket, &rows)) return 1;
    printf("query %lld %lld %d %zu\n", (long long)q.from, (long long)q.to, q.bucket, rows.size());
    for (const StatisticsRow& x : rows)
      printf("%lld %lld %lld %d %lld %d %lld %lld\n", (long long)x.l_StartS, (long long)x.l_Cycles,
             (long long)x.l_InAreaSum, x.i_InAreaMax, (long long)x.l_BreachSum, x.i_BreachMax,
             (long long)x.l_BreachCycles, (long long)x.l_Incidents);
  }
  r.close(t0 + span + 2000);
  return 0;
}
CPP
app="$root/app"
g++ -std=c++17 -O1 -I"$work" -I"$app/geometry" -I"$app/base" \
  $(pkg-config --cflags glib-2.0 gio-2.0 eigen3) "$work/driver.cpp" "$work/breach_record.cpp" \
  "$app/geometry/perspective.cpp" -o "$work/driver" $(pkg-config --libs gio-2.0 glib-2.0 sqlite3)
mkdir "$work/d"
"$work/driver" "$work/d" write
sqlite3 "$work/d/history.db" .dump >"$root/tests/data/history_before_rollups.sql"
"$work/driver" "$work/d" read >"$root/tests/data/history_before_rollups.statistics"
