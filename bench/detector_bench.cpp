// One frame step of the detector with the blob back-end (conversion,
// inference, filters, decoding) next to the conversion alone and a plain
// memcpy of the frame, for the two stream/model pairs we ship:
// 640x360 into 300x300 and 1920x1080 into 480x270.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <vdo-stream.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostcam/hostcam.h"
#include "imgconverter.h"
#include "location_controller_larod.h"

namespace {

struct Pair {
  unsigned stream_w, stream_h;
  int model_w, model_h;
  const char* model;
};
const Pair kPairs[] = {{640, 360, 300, 300, "blob.model"},
                       {1920, 1080, 480, 270, "blob-480x270.model"}};

// A detector set up on the host camera with the demo scene (clock stopped, so
// every frame is ready at once), and one frame of it held as bytes.
struct Setup {
  std::unique_ptr<location_controller_larod> detector;
  std::vector<uint8_t> frame;
  std::string dir;
};

Setup& setup(int index) {
  static Setup setups[2];
  Setup& s = setups[index];
  if (s.detector) return s;
  const Pair& p = kPairs[index];
  std::string tmpl = std::string(g_get_tmp_dir()) + "/sdm-bench-XXXXXX";
  s.dir = g_mkdtemp(&tmpl[0]);
  std::string conf = s.dir + "/camera.conf";
  std::ofstream(conf) << "[camera]\nstate-dir=" << s.dir << "/state\n[video]\ntime-scale=0\n"
                      << "resolutions=" << p.stream_w << "x" << p.stream_h << "\n";
  setenv("CAMERA_CONF", conf.c_str(), 1);
  hostcam::config_reload();
  hostcam::log_set_stderr(false);
  s.detector = std::make_unique<location_controller_larod>();
  if (!s.detector->init_larod("torvel_social_distance", p.model, "labels.txt", p.model_w, p.model_h,
                              LAROD_CHIP_CPU, 500, false)) {
    std::fprintf(stderr, "detector set-up failed (is the package staged?)\n");
    std::exit(1);
  }
  GError* error = nullptr;
  VdoBuffer* buffer = vdo_stream_get_buffer(s.detector->m_VDOStream, &error);
  if (buffer == nullptr) std::exit(1);
  const uint8_t* data = static_cast<const uint8_t*>(vdo_buffer_get_data(buffer));
  s.frame.assign(data, data + size_t(p.stream_w) * p.stream_h * 3 / 2);
  vdo_stream_buffer_unref(s.detector->m_VDOStream, &buffer, &error);
  return s;
}

void label(benchmark::State& state, const Pair& p) {
  state.SetLabel(std::to_string(p.stream_w) + "x" + std::to_string(p.stream_h) + " -> " +
                 std::to_string(p.model_w) + "x" + std::to_string(p.model_h));
}

// The floor: copying the frame once.
void BM_FrameMemcpy(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  std::vector<uint8_t> copy(s.frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), s.frame.data(), s.frame.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  label(state, kPairs[state.range(0)]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.frame.size()));
}

// NV12 frame to the model's RGB input (two ARGB temporaries, crop, scale).
void BM_Conversion(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  const Pair& p = kPairs[state.range(0)];
  auto* input = static_cast<uint8_t*>(s.detector->m_LarodInputFile->getBuffer());
  for (auto _ : state) {
    bool ok = convertCropScaleU8yuvToRGB(s.frame.data(), p.stream_w, p.stream_h, input,
                                         unsigned(p.model_w), unsigned(p.model_h));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  label(state, p);
}

// The frame step on a held frame: conversion, rewinds, inference through the
// tensor files, both filters, decoding.
void BM_FrameStep(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  const Pair& p = kPairs[state.range(0)];
  location_controller_larod& d = *s.detector;
  auto* input = static_cast<uint8_t*>(d.m_LarodInputFile->getBuffer());
  size_t people = 0;
  for (auto _ : state) {
    convertCropScaleU8yuvToRGB(s.frame.data(), p.stream_w, p.stream_h, input, unsigned(p.model_w),
                               unsigned(p.model_h));
    d.m_LarodOutputLocationsFile->rewind();
    d.m_LarodOutputClassesFile->rewind();
    d.m_LarodOutputScoresFile->rewind();
    d.m_LarodOutputNumDetectionsFile->rewind();
    if (!larodRunInference(d.m_LarodConn, d.m_LarodInfReq, &d.m_LarodError)) {
      state.SkipWithError("inference failed");
      break;
    }
    d.remove_anomalies();
    d.apply_non_maximum_suppression();
    t_Polygon feet = d.get_locations();
    people = feet.size();
    benchmark::DoNotOptimize(feet.data());
  }
  label(state, p);
  state.counters["people"] = double(people);
}

// The same through larod_prepare_data_and_do_ai, which also takes the frame
// from the host video service (which renders the scene and converts it to
// NV12: host-camera work that a real camera does in hardware).
void BM_FrameStepWithHostVideo(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  location_controller_larod& d = *s.detector;
  for (auto _ : state) {
    if (d.larod_prepare_data_and_do_ai() != 0) {
      state.SkipWithError("step failed");
      break;
    }
    t_Polygon feet = d.get_locations();
    benchmark::DoNotOptimize(feet.data());
  }
  label(state, kPairs[state.range(0)]);
}

BENCHMARK(BM_FrameMemcpy)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conversion)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStep)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStepWithHostVideo)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
