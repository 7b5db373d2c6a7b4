// One analysis cycle's distance step: set_locations maps every foot onto the
// ground, tests all n(n-1)/2 pairs and writes one diagnostic line per foot and
// per pair, each flushed. Measured with 12 feet (the most the detector
// reports) and with 100.
//
// The diagnostic lines go to standard output as on the camera, but for the
// timed loop file descriptor 1 is pointed at /dev/null (dup2), so every line
// still costs its formatting, its flush and its write() system call while the
// terminal's speed stays out of the figures. The descriptor is restored
// before Google Benchmark prints its report.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>

#include "social_distance_controller.h"

namespace {

// Sends standard output to /dev/null for the lifetime of the object.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    m_Saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (m_Saved >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~StdoutToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    if (m_Saved >= 0) {
      dup2(m_Saved, STDOUT_FILENO);
      close(m_Saved);
    }
  }
  StdoutToDevNull(const StdoutToDevNull&) = delete;
  StdoutToDevNull& operator=(const StdoutToDevNull&) = delete;

 private:
  int m_Saved = -1;
};

void BM_SetLocations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Social_Distance_Controller controller;
  // A perspective view of a 5 m x 8 m floor rectangle in a 1920 x 1080 stream.
  CalibrationParams p{};
  const int circle[8] = {600, 400, 1300, 400, 200, 1000, 1700, 1000};
  for (int i = 0; i < 8; i++) p.i_Circle[i] = circle[i];
  p.f_WRectM = 5.0f;
  p.f_HRectM = 8.0f;
  if (!controller.calibrate(p)) {
    state.SkipWithError("calibration refused");
    return;
  }
  std::mt19937 rng(42);
  std::uniform_int_distribution<int32_t> ux(200, 1700), uy(400, 1000);
  t_Polygon feet;
  for (int i = 0; i < n; i++) feet.push_back({ux(rng), uy(rng)});

  size_t breaches = 0;
  {
    StdoutToDevNull quiet;
    for (auto _ : state) {
      controller.set_locations(feet);
      t_Polygon b = controller.get_breaches();
      breaches = b.size();
      benchmark::DoNotOptimize(b.data());
    }
  }
  state.counters["pairs"] = n * (n - 1) / 2;
  state.counters["breaches"] = static_cast<double>(breaches);
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * (n + n * (n - 1) / 2), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SetLocations)->Arg(12)->Arg(100)->Unit(benchmark::kMicrosecond);
