// The cost of the configuration and event paths the running application
// takes: one save of the calibration record (22 durable parameter writes, each
// with its log line) and one send of the breach event (into the event log).
// Run on the host camera in a scratch state directory.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "event_handler_stateful.h"
#include "hostcam/hostcam.h"
#include "parameter_controller.h"

namespace {

// A host camera of its own under /tmp (the same file system the tests use).
class ScratchCamera {
 public:
  ScratchCamera() {
    gchar* dir = g_dir_make_tmp("sdm-config-bench-XXXXXX", nullptr);
    dir_ = dir;
    g_free(dir);
    std::string conf = dir_ + "/camera.conf";
    std::ofstream(conf) << "[camera]\nstate-dir=" << dir_ << "/state\n";
    setenv("CAMERA_CONF", conf.c_str(), 1);
    hostcam::config_reload();
    hostcam::log_set_stderr(false);
  }
  ~ScratchCamera() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

 private:
  std::string dir_;
};

CalibrationParams record(int i) {
  CalibrationParams r = {};
  r.i_WStream = 640;
  r.i_HStream = 360;
  for (int k = 0; k < 8; ++k) {
    r.i_Circle[k] = 100 + 10 * k + i % 7;
    r.i_AOICircle[k] = -5 + 40 * k;
  }
  r.f_WRectM = 2.5f;
  r.f_HRectM = 4.0f;
  r.i_MinNumberOfPeopleForTrigger = 2;
  r.f_Sensitivity = 0.35f;
  return r;
}

void BM_SaveCalibration(benchmark::State& state) {
  ScratchCamera camera;
  parameter_controller pc;
  pc.init_controller("torvel_social_distance");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pc.save_calibration(record(i++)));
  }
  state.counters["writes/s"] =
      benchmark::Counter(22.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveCalibration)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SendEvent(benchmark::State& state) {
  ScratchCamera camera;
  event_handler_stateful handler;
  handler.init_handler("torvel_social_distance");
  handler.set_declaration();
  bool start = true;
  for (auto _ : state) {
    start ? handler.invoke_send_start_event() : handler.invoke_send_stop_event();
    start = !start;
  }
  ax_event_key_value_set_free(handler.key_value_set());
  ax_event_handler_free(handler.app_data().db_Handler);
}
BENCHMARK(BM_SendEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
