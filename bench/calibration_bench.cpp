// The calibration suggestion's costs: what the collector adds to every
// analysis cycle (twelve boxes, the detector's most), and one camera fit on a
// full set of observations (paid by an HTTP request, at most once per 10 %
// of new observations).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "calibration_fit.h"
#include "people_collector.h"

namespace {

void BM_CollectTwelveBoxes(benchmark::State& state) {
  people_collector collector;
  std::vector<t_PersonBox> boxes;
  for (int i = 0; i < 12; ++i) {
    float x = 40.0f * i;
    boxes.push_back({x, 50.0f, x + 20, 150.0f + i, 0.8f, true, i % 4 == 0, i % 5 == 0});
  }
  for (int i = 0; i < 30000; ++i) collector.add_boxes(boxes);  // the ring is full
  for (auto _ : state) {
    collector.add_boxes(boxes);
    benchmark::DoNotOptimize(collector.size());
  }
}
BENCHMARK(BM_CollectTwelveBoxes);

// Observations of a 5 m camera, 30 degrees down, people 1.55-1.90 m tall;
// with i_Tracked, each ten running are one tracked person of their own
// height, as the collector keeps them.
std::vector<t_HeadFoot> camera_observations(size_t i_Count, bool i_Tracked) {
  camera_model cam;
  cam.m_Height = 5;
  cam.m_Tilt = 30 * M_PI / 180;
  cam.m_Focal = 500;
  cam.m_Cx = 320;
  cam.m_Cy = 180;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> U(0, 1);
  std::vector<t_HeadFoot> obs;
  double height = 1.7;
  while (obs.size() < i_Count) {
    double u = 640 * U(rng), v = 100 + 260 * U(rng), x, y, hu, hv;
    if (!i_Tracked) {
      height = 1.55 + 0.35 * U(rng);
    } else if (obs.size() % 10 == 0) {
      height = 1.55 + 0.35 * U(rng);
    }
    if (!cam.floor_point(u, v, &x, &y) || !cam.project(x, y, height, &hu, &hv)) continue;
    obs.push_back(
        {float(u), float(v), float(u), float(hv), i_Tracked ? int32_t(obs.size() / 10 + 1) : 0});
  }
  return obs;
}

void fit_benchmark(benchmark::State& state, bool i_Tracked) {
  std::vector<t_HeadFoot> obs = camera_observations(size_t(state.range(0)), i_Tracked);
  camera_fit_settings settings;
  for (auto _ : state) {
    camera_fit_result fit = fit_camera(obs, 640, 360, settings);
    benchmark::DoNotOptimize(fit.m_Camera.m_Height);
  }
}

void BM_FitCamera(benchmark::State& state) {
  fit_benchmark(state, false);
}
BENCHMARK(BM_FitCamera)->Arg(500)->Arg(24000)->Unit(benchmark::kMillisecond);

void BM_FitCameraTracked(benchmark::State& state) {
  fit_benchmark(state, true);
}
BENCHMARK(BM_FitCameraTracked)->Arg(24000)->Unit(benchmark::kMillisecond);

}  // namespace
