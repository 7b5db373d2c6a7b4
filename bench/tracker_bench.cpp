// One analysis cycle's tracking step: prediction, gating, the optimal
// assignment and the updates for n people walking about a 20 m x 20 m floor
// (each at 1.2 m/s, turning at random, foot points with 10 cm of noise, one
// in twenty missed), five cycles a second. Measured with 12, 50 and 100
// people; the goal is at most 0.2 ms per cycle for 50. The figures include
// making up the cycle's positions (a few microseconds for 100).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "people_tracker.h"

namespace {

struct walker {
  double x, y, heading;
};

void BM_TrackerCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> U(0, 1);
  std::normal_distribution<double> N(0, 1);
  std::vector<walker> people;
  for (int i = 0; i < n; ++i) people.push_back({20 * U(rng), 20 * U(rng), 2 * M_PI * U(rng)});
  people_tracker tracker;
  std::vector<t_FloorPoint> seen;
  double t = 0;
  auto step = [&]() {
    t += 0.2;
    seen.clear();
    for (walker& w : people) {
      w.heading += 0.2 * N(rng);
      w.x += 0.24 * std::cos(w.heading);
      w.y += 0.24 * std::sin(w.heading);
      if (w.x < 0 || w.x > 20 || w.y < 0 || w.y > 20) w.heading += M_PI;
      if (U(rng) < 0.05) continue;
      seen.push_back({w.x + 0.1 * N(rng), w.y + 0.1 * N(rng)});
    }
  };
  // Warm up: every track confirmed.
  for (int k = 0; k < 20; ++k) {
    step();
    tracker.update(t, seen);
  }
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(tracker.update(t, seen));
  }
  state.counters["tracks"] = static_cast<double>(tracker.tracks().size());
}
BENCHMARK(BM_TrackerCycle)->Arg(12)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
