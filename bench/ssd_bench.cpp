// The ssd detector's cost per frame, on frame 0 of vtest.avi in a 640 x 360
// stream (the square model: the centred square into 300 x 300):
//   SsdForward          the bare XNNPACK forward pass (the floor), on the
//                       float input that the back-end builds;
//   SsdForwardOpenCv    the same network's forward pass in OpenCV dnn, the
//                       engine the back-end used before (argument: threads);
//   SsdBackendDetect    the back-end: uint8 RGB to float, forward, anchor
//                       decoding, sigmoid scores, NMS;
//   SsdLarodInference   one larodRunInference through the host inference
//                       service: the input tensor read from its file, the
//                       back-end, the four outputs written to theirs;
//   SsdInputConversion, SsdDecode  the back-end's own work alone (argument 0:
//                       the square model's size, 1: the default model's);
//   SsdOverhead         the forward pass and the back-end alternating, with
//                       the back-end's overhead in percent of the forward pass.
//   SsdFrameStep        the application's whole frame step and decoding
//                       (vtest.avi through the host video service) alternating
//                       with the forward pass, with its overhead in percent
//                       (argument 0: the square model; 1: the default model
//                       on two threads, the whole-picture goal's case).
//   SsdFrameStepParts   the frame step's parts timed one by one (argument 0:
//                       the square model, 1: the default model).
//   SsdWholePicture     the default 640 x 360 model's frame step on one, two
//                       and four threads side by side with OpenCV's 300 x 300
//                       forward pass on one thread and the bare XNNPACK
//                       forward pass, with the cost goals' ratios.
//   SsdEngines          OpenCV dnn and XNNPACK (each way of running a pass)
//                       at 640 x 360 on one, two and four threads.
//   SsdWays             the back-end on a 16:9 picture: crop, squeeze, tiles
//                       and the network at 512 x 288 and at 640 x 360,
//                       alternating.
// The square benchmarks use ssd_square.model (300 x 300: the application
// converts the centred square), as the package's default was before.
// Threads: [larod] threads of the host camera (default: the cores the process
// may use, at most four), as in the service, unless a benchmark says others.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "hostcam/hostcam.h"
#include "imgconverter.h"
#include "larod-host/backend.h"
#include "larod-host/ssd_detector.h"
#include "larod-host/xnn_network.h"
#include "larod.h"
#include "location_controller_larod.h"
#include "vdo-buffer.h"
#include "vdo-stream.h"

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
// The default model's input (ssd_landscape.model): the whole 640 x 360 stream.
const int kWideWidth = 640;
const int kWideHeight = 360;

std::string package_file(const std::string& name) {
  return hostcam::package_dir("torvel_social_distance") + "/" + name;
}

// Frame 0 of vtest.avi as the 300 x 300 packed-RGB model input.
const cv::Mat& model_input() {
  static cv::Mat rgb = [] {
    cv::VideoCapture video(kVideo);
    cv::Mat frame, stream, input, out;
    video >> frame;
    if (frame.empty()) return out;
    cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    cv::resize(stream(cv::Rect(140, 0, 360, 360)), input, cv::Size(300, 300), 0, 0,
               cv::INTER_LINEAR);
    cv::cvtColor(input, out, cv::COLOR_BGR2RGB);
    return out;
  }();
  return rgb;
}

// Frame 0 of vtest.avi as the whole 640 x 360 stream picture, packed RGB.
const cv::Mat& whole_picture() {
  static cv::Mat rgb = [] {
    cv::VideoCapture video(kVideo);
    cv::Mat frame, stream, out;
    video >> frame;
    if (frame.empty()) return out;
    cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    cv::cvtColor(stream, out, cv::COLOR_BGR2RGB);
    return out;
  }();
  return rgb;
}

// The network's float input: at 300 x 300 the centred square, at another
// size the whole picture scaled.
void fill_input(float* to, int width, int height) {
  cv::Mat view(height, width, CV_32FC3, to);
  if (width == 300 && height == 300) {
    model_input().convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);
  } else {
    cv::Mat scaled;
    cv::resize(whole_picture(), scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    scaled.convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);
  }
}

int configured_threads() {
  return std::max(1,
                  hostcam::config_int("larod", "threads", larod_host::default_network_threads()));
}

// The bare XNNPACK network with its float input, set up as the back-end does.
struct XnnNetwork {
  bool load(std::string* error, int width = 300, int height = 300, int threads = 0,
            bool own_pointwise = true) {
    gchar* bytes = nullptr;
    gsize size = 0;
    const std::string path = package_file("ssd_mobilenetv2_oidv4.weights");
    if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) {
      *error = "cannot read " + path;
      return false;
    }
    auto graph = larod_host::NetworkGraph::parse(std::string(bytes, size), error);
    g_free(bytes);
    if (!graph) return false;
    runtime = larod_host::NetworkRuntime::create(graph, 1, height, width,
                                                 threads > 0 ? threads : configured_threads(),
                                                 error, own_pointwise);
    if (!runtime) return false;
    fill_input(runtime->input(), width, height);
    return true;
  }
  void forward() {
    std::string error;
    if (!runtime->run(&error)) std::abort();
    size_t rows = 0;
    int depth = 0;
    boxes = runtime->output("raw_outputs/box_encodings", &rows, &depth);
    logits = runtime->output("raw_outputs/class_predictions", &rows, &depth);
    benchmark::DoNotOptimize(boxes);
  }
  std::unique_ptr<larod_host::NetworkRuntime> runtime;
  const float* boxes = nullptr;
  const float* logits = nullptr;
};

// The bare network in OpenCV dnn (the ONNX conversion) with its float input.
struct BareNetwork {
  // At 300 x 300 on the centred square; at another size on the whole picture.
  bool load(std::string* error, int width = 300, int height = 300) {
    try {
      net = cv::dnn::readNetFromONNX(package_file("ssd_mobilenetv2_oidv4.onnx"));
    } catch (const cv::Exception& e) {
      *error = e.what();
      return false;
    }
    int shape[] = {1, height, width, 3};
    blob.create(4, shape, CV_32F);
    fill_input(blob.ptr<float>(), width, height);
    return true;
  }
  void forward() {
    net.setInput(blob);
    net.forward(outs, names);
    benchmark::DoNotOptimize(outs[0].ptr<float>());
  }
  cv::dnn::Net net;
  cv::Mat blob;
  std::vector<cv::String> names = {"raw_outputs/box_encodings", "raw_outputs/class_predictions"};
  std::vector<cv::Mat> outs;
};

std::unique_ptr<larod_host::Backend> load_backend(std::string* error) {
  const std::string model_path = package_file("ssd_square.model");
  GKeyFile* model = g_key_file_new();
  std::unique_ptr<larod_host::Backend> backend;
  if (!g_key_file_load_from_file(model, model_path.c_str(), G_KEY_FILE_NONE, nullptr))
    *error = "cannot read " + model_path;
  else
    backend = larod_host::create_ssd_backend(model, model_path, error);
  g_key_file_free(model);
  return backend;
}

void SsdForward(benchmark::State& state) {
  if (model_input().empty()) return state.SkipWithError("cannot read vtest.avi");
  XnnNetwork bare;
  std::string error;
  if (!bare.load(&error)) return state.SkipWithError(error.c_str());
  for (auto _ : state) bare.forward();
  state.counters["threads"] = bare.runtime->threads();
}

void SsdForwardOpenCv(benchmark::State& state) {
  if (model_input().empty()) return state.SkipWithError("cannot read vtest.avi");
  BareNetwork bare;
  std::string error;
  if (!bare.load(&error)) return state.SkipWithError(error.c_str());
  cv::setNumThreads(static_cast<int>(state.range(0)));
  for (auto _ : state) bare.forward();
  cv::setNumThreads(1);
}

void SsdBackendDetect(benchmark::State& state) {
  const cv::Mat& rgb = model_input();
  if (rgb.empty()) return state.SkipWithError("cannot read vtest.avi");
  std::string error;
  auto backend = load_backend(&error);
  if (!backend) return state.SkipWithError(error.c_str());
  std::vector<larod_host::Detection> found;
  for (auto _ : state) {
    if (!backend->detect(rgb.data, 300, 300, &found, &error))
      return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["detections"] = static_cast<double>(found.size());
}

// What the back-end adds to the forward pass, alone: the uint8 RGB to float
// input conversion and the decoding (anchors, sigmoid, NMS) of the real
// outputs of frame 0.
// Argument 0: the square model's 300 x 300 input; 1: the default model's
// whole 640 x 360 picture.
void SsdInputConversion(benchmark::State& state) {
  const bool wide = state.range(0) == 1;
  const cv::Mat& rgb = wide ? whole_picture() : model_input();
  if (rgb.empty()) return state.SkipWithError("cannot read vtest.avi");
  int shape[] = {1, rgb.rows, rgb.cols, 3};
  cv::Mat blob(4, shape, CV_32F);
  cv::Mat view(rgb.rows, rgb.cols, CV_32FC3, blob.ptr<float>());
  for (auto _ : state) {
    rgb.convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);
    benchmark::DoNotOptimize(blob.ptr<float>());
  }
}

void SsdDecode(benchmark::State& state) {
  if (model_input().empty()) return state.SkipWithError("cannot read vtest.avi");
  const bool wide = state.range(0) == 1;
  const int width = wide ? kWideWidth : 300, height = wide ? kWideHeight : 300;
  XnnNetwork bare;
  std::string error;
  if (!bare.load(&error, width, height)) return state.SkipWithError(error.c_str());
  bare.forward();
  const auto anchors = larod_host::ssd_anchors(width, height);
  std::vector<larod_host::Detection> found;
  for (auto _ : state) {
    larod_host::ssd_decode(anchors, bare.boxes, bare.logits, 24, 4, 0.1f, 0.5f, &found);
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["detections"] = static_cast<double>(found.size());
}

// The bare forward pass and the back-end's detect, alternating in one loop so
// that both see the same machine load; the counters give their mean times and
// the back-end's overhead over the forward pass in percent.
void SsdOverhead(benchmark::State& state) {
  const cv::Mat& rgb = model_input();
  if (rgb.empty()) return state.SkipWithError("cannot read vtest.avi");
  XnnNetwork bare;
  std::string error;
  auto backend = load_backend(&error);
  if (!backend || !bare.load(&error)) return state.SkipWithError(error.c_str());
  std::vector<larod_host::Detection> found;
  double forward_s = 0, detect_s = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    bare.forward();
    auto t1 = clock::now();
    if (!backend->detect(rgb.data, 300, 300, &found, &error))
      return state.SkipWithError(error.c_str());
    auto t2 = clock::now();
    forward_s += std::chrono::duration<double>(t1 - t0).count();
    detect_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["forward_ms"] = forward_s / n * 1e3;
  state.counters["detect_ms"] = detect_s / n * 1e3;
  state.counters["overhead_pct"] = (detect_s - forward_s) / forward_s * 100.0;
}

// The application's detector on a 640 x 360 stream of vtest.avi, its video
// clock frozen at frame 0 so that every step gets a frame at once. Uses the
// host camera configuration in a scratch directory of its own.
struct FrameStep {
  // threads > 0: the network's threads ([larod] threads) instead of the default.
  bool setup(const char* model = "ssd_square.model", int width = 300, int height = 300,
             int threads = 0) {
    scratch = g_dir_make_tmp("ssd-bench-XXXXXX", nullptr);
    const std::string conf = std::string(scratch) + "/camera.conf";
    std::string text = "[camera]\nstate-dir=" + std::string(scratch) +
                       "/state\n[video]\nsource=file:" + kVideo +
                       "\nresolutions=640x360\ntime-scale=0\n";
    if (threads > 0) text += "[larod]\nthreads=" + std::to_string(threads) + "\n";
    g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr);
    setenv("CAMERA_CONF", conf.c_str(), 1);
    hostcam::config_reload();
    hostcam::log_set_stderr(false);
    if (!detector.init_larod("torvel_social_distance", model, "labels.txt", width, height,
                             LAROD_CHIP_CPU, 500, false))
      return false;
    detector.set_sensitivity(0.4f);
    return true;
  }
  ~FrameStep() {
    if (scratch == nullptr) return;
    std::string cleanup = "rm -rf '" + std::string(scratch) + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", scratch);
    g_free(scratch);
  }
  gchar* scratch = nullptr;
  location_controller_larod detector;
};

// One frame step of the application (frame from the stream, NV12 to RGB with
// crop and scale, larodRunInference with the ssd back-end, filters) and its
// decoding into foot points, alternating with the bare forward pass; the
// counters give both mean times and the frame step's overhead in percent.
// Argument 0: the square model (configured threads); 1: the default model,
// both on two threads.
void SsdFrameStep(benchmark::State& state) {
  if (model_input().empty()) return state.SkipWithError("cannot read vtest.avi");
  const bool wide = state.range(0) == 1;
  XnnNetwork bare;
  std::string error;
  const bool loaded = wide ? bare.load(&error, kWideWidth, kWideHeight, 2) : bare.load(&error);
  if (!loaded) return state.SkipWithError(error.c_str());
  FrameStep step;
  const bool ready =
      wide ? step.setup("ssd_landscape.model", kWideWidth, kWideHeight, 2) : step.setup();
  if (!ready) return state.SkipWithError("the detector cannot be set up");
  double forward_s = 0, step_s = 0;
  size_t feet = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    bare.forward();
    auto t1 = clock::now();
    if (step.detector.larod_prepare_data_and_do_ai() != 0)
      return state.SkipWithError("the frame step failed");
    feet = step.detector.get_locations().size();
    auto t2 = clock::now();
    forward_s += std::chrono::duration<double>(t1 - t0).count();
    step_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["forward_ms"] = forward_s / n * 1e3;
  state.counters["frame_step_ms"] = step_s / n * 1e3;
  state.counters["overhead_pct"] = (step_s - forward_s) / forward_s * 100.0;
  state.counters["feet"] = static_cast<double>(feet);
}

// The frame step's parts, timed one by one on the same detector: a frame from
// the host video service (platform, not the application), the application's
// NV12 to RGB conversion with crop and scale, one larodRunInference, and the
// application's filters with the decoding.
// Argument 0: the square model; 1: the default model.
void SsdFrameStepParts(benchmark::State& state) {
  FrameStep step;
  const bool ready = state.range(0) == 1
                         ? step.setup("ssd_landscape.model", kWideWidth, kWideHeight)
                         : step.setup();
  if (!ready) return state.SkipWithError("the detector cannot be set up");
  location_controller_larod& d = step.detector;
  double video_s = 0, convert_s = 0, infer_s = 0, filter_s = 0;
  using clock = std::chrono::steady_clock;
  larodError* error = nullptr;
  for (auto _ : state) {
    auto t0 = clock::now();
    GError* gerror = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(d.m_VDOStream, &gerror);
    if (buffer == nullptr) {
      g_clear_error(&gerror);
      return state.SkipWithError("no frame");
    }
    auto* nv12 = static_cast<const uint8_t*>(vdo_buffer_get_data(buffer));
    auto t1 = clock::now();
    convertCropScaleU8yuvToRGB(nv12, d.m_StreamWidth, d.m_StreamHeight,
                               static_cast<uint8_t*>(d.m_LarodInputFile->getBuffer()),
                               static_cast<unsigned>(d.m_ModelWidth),
                               static_cast<unsigned>(d.m_ModelHeight));
    auto t2 = clock::now();
    vdo_stream_buffer_unref(d.m_VDOStream, &buffer, nullptr);
    auto t3 = clock::now();
    d.m_LarodOutputLocationsFile->rewind();
    d.m_LarodOutputClassesFile->rewind();
    d.m_LarodOutputScoresFile->rewind();
    d.m_LarodOutputNumDetectionsFile->rewind();
    if (!larodRunInference(d.m_LarodConn, d.m_LarodInfReq, &error)) {
      larodClearError(&error);
      return state.SkipWithError("inference failed");
    }
    auto t4 = clock::now();
    d.remove_anomalies();
    d.apply_non_maximum_suppression();
    benchmark::DoNotOptimize(d.get_locations());
    auto t5 = clock::now();
    video_s += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
    convert_s += std::chrono::duration<double>(t2 - t1).count();
    infer_s += std::chrono::duration<double>(t4 - t3).count();
    filter_s += std::chrono::duration<double>(t5 - t4).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["video_ms"] = video_s / n * 1e3;
  state.counters["convert_ms"] = convert_s / n * 1e3;
  state.counters["inference_ms"] = infer_s / n * 1e3;
  state.counters["filters_ms"] = filter_s / n * 1e3;
}

// The default whole-picture detector against the square one of the old
// engine, side by side in one loop so that all see the same machine load:
// OpenCV's bare 300 x 300 forward pass on one thread (the step the square
// model cost before), the bare XNNPACK forward pass at the default model's
// size on two threads, and the default model's frame step on one, two and
// four threads. Counters:
//   ratio_2t      default step (2 threads) / OpenCV 300 forward (1 thread); goal <= 1.0
//   ratio_4t      default step (4 threads) / OpenCV 300 forward (1 thread); goal <= 0.7
//   speedup_1_4   default step 1 thread / 4 threads; goal >= 2.5
//   own_work_pct  default step (2 threads) outside its forward pass, in % of it; goal <= 2
void SsdWholePicture(benchmark::State& state) {
  if (model_input().empty() || whole_picture().empty())
    return state.SkipWithError("cannot read vtest.avi");
  BareNetwork square_net;
  XnnNetwork wide_net;
  std::string error;
  if (!square_net.load(&error) || !wide_net.load(&error, kWideWidth, kWideHeight, 2))
    return state.SkipWithError(error.c_str());
  FrameStep wide[3];
  const int threads[3] = {1, 2, 4};
  for (int i = 0; i < 3; ++i)
    if (!wide[i].setup("ssd_landscape.model", kWideWidth, kWideHeight, threads[i]))
      return state.SkipWithError("the detectors cannot be set up");
  double t[5] = {0, 0, 0, 0, 0};
  using clock = std::chrono::steady_clock;
  auto timed = [&](int part, auto&& work) {
    auto start = clock::now();
    work();
    t[part] += std::chrono::duration<double>(clock::now() - start).count();
  };
  bool failed = false;
  auto step = [&](FrameStep& f) {
    failed = failed || f.detector.larod_prepare_data_and_do_ai() != 0;
    benchmark::DoNotOptimize(f.detector.get_locations());
  };
  cv::setNumThreads(1);
  for (auto _ : state) {
    timed(0, [&] { square_net.forward(); });
    timed(1, [&] { wide_net.forward(); });
    for (int i = 0; i < 3; ++i) timed(2 + i, [&] { step(wide[i]); });
  }
  if (failed) return state.SkipWithError("a frame step failed");
  const double n = static_cast<double>(state.iterations());
  for (double& v : t) v = v / n * 1e3;
  state.counters["cv_fwd300_1t_ms"] = t[0];
  state.counters["xnn_fwd_wide_2t_ms"] = t[1];
  state.counters["step_wide_1t_ms"] = t[2];
  state.counters["step_wide_2t_ms"] = t[3];
  state.counters["step_wide_4t_ms"] = t[4];
  state.counters["ratio_2t"] = t[3] / t[0];
  state.counters["ratio_4t"] = t[4] / t[0];
  state.counters["speedup_1_4"] = t[2] / t[4];
  state.counters["own_work_pct"] = (t[3] - t[1]) / t[1] * 100.0;
}

// The two engines' bare forward passes at the default model's size
// (640 x 360) on one, two and four threads, side by side in one loop:
// OpenCV dnn (its thread count set before each pass) and XNNPACK, the
// latter also each way of running a pass (the network in one runtime, a
// runtime per operator, with our own 1 x 1 convolutions and with XNNPACK's)
// besides the back-end's own choice between them. Counters in ms: cv_<n>t,
// xnn_<n>t (chosen), whole_<n>t, per_op_<n>t, per_op_xnn_<n>t.
void SsdEngines(benchmark::State& state) {
  if (whole_picture().empty()) return state.SkipWithError("cannot read vtest.avi");
  const int threads[3] = {1, 2, 4};
  BareNetwork cv_net;
  XnnNetwork xnn[3], xnn_only[3];
  std::string error;
  if (!cv_net.load(&error, kWideWidth, kWideHeight)) return state.SkipWithError(error.c_str());
  for (int i = 0; i < 3; ++i)
    if (!xnn[i].load(&error, kWideWidth, kWideHeight, threads[i]) ||
        !xnn_only[i].load(&error, kWideWidth, kWideHeight, threads[i], false))
      return state.SkipWithError(error.c_str());
  using clock = std::chrono::steady_clock;
  using Pass = larod_host::NetworkRuntime::Pass;
  double t[5][3] = {};
  auto timed = [&](double* into, auto&& work) {
    auto start = clock::now();
    work();
    *into += std::chrono::duration<double>(clock::now() - start).count();
  };
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      cv::setNumThreads(threads[i]);
      timed(&t[0][i], [&] { cv_net.forward(); });
      timed(&t[1][i], [&] { xnn[i].forward(); });
      std::string why;
      timed(&t[2][i], [&] { failed = failed || !xnn[i].runtime->run_as(Pass::kWhole, &why); });
      timed(&t[3][i],
            [&] { failed = failed || !xnn[i].runtime->run_as(Pass::kPerOperator, &why); });
      timed(&t[4][i],
            [&] { failed = failed || !xnn_only[i].runtime->run_as(Pass::kPerOperator, &why); });
    }
  }
  cv::setNumThreads(1);
  if (failed) return state.SkipWithError("a forward pass failed");
  const double n = static_cast<double>(state.iterations());
  const char* names[5] = {"cv_", "xnn_", "whole_", "per_op_", "per_op_xnn_"};
  for (int k = 0; k < 5; ++k)
    for (int i = 0; i < 3; ++i)
      state.counters[std::string(names[k]) + std::to_string(threads[i]) + "t"] = t[k][i] / n * 1e3;
}

// The back-end's whole detection for each way of feeding it a 16:9 picture,
// alternating in one loop (the configured threads): the centred square at 300 x 300
// (today's crop), the whole picture squeezed into 300 x 300, two 360 x 360
// tiles in one batch, and the network at 512 x 288 and at 640 x 360 (the
// default).
void SsdWays(benchmark::State& state) {
  const cv::Mat& stream = whole_picture();
  if (stream.empty()) return state.SkipWithError("cannot read vtest.avi");
  struct Way {
    const char* name;
    int width, height;
    const char* fit;
    std::unique_ptr<larod_host::Backend> backend;
    cv::Mat input;
    double seconds = 0;
  } ways[] = {{"crop_ms", 300, 300, "native", nullptr, model_input(), 0},
              {"squeeze_ms", 640, 360, "squeeze", nullptr, stream, 0},
              {"tiles_ms", 640, 360, "tiles", nullptr, stream, 0},
              {"native512x288_ms", 512, 288, "native", nullptr, cv::Mat(), 0},
              {"native640x360_ms", 640, 360, "native", nullptr, stream, 0}};
  cv::resize(stream, ways[3].input, cv::Size(512, 288), 0, 0, cv::INTER_LINEAR);
  for (auto& w : ways) {
    const std::string text =
        "[model]\nbackend=ssd\nnetwork=ssd_mobilenetv2_oidv4.weights\n"
        "input-width=" +
        std::to_string(w.width) + "\ninput-height=" + std::to_string(w.height) + "\nfit=" + w.fit +
        "\n";
    GKeyFile* model = g_key_file_new();
    g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    std::string error;
    w.backend = larod_host::create_ssd_backend(model, package_file("ways.model"), &error);
    g_key_file_free(model);
    if (!w.backend) return state.SkipWithError(error.c_str());
  }
  std::vector<larod_host::Detection> found;
  std::string error;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (auto& w : ways) {
      auto start = clock::now();
      if (!w.backend->detect(w.input.data, w.width, w.height, &found, &error))
        return state.SkipWithError(error.c_str());
      w.seconds += std::chrono::duration<double>(clock::now() - start).count();
    }
  }
  for (auto& w : ways) state.counters[w.name] = w.seconds / state.iterations() * 1e3;
}

// A temporary file of `size` zero bytes (removed from the directory at once).
int temp_file(size_t size) {
  char name[] = "/tmp/ssd-bench-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  unlink(name);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SsdLarodInference(benchmark::State& state) {
  const cv::Mat& rgb = model_input();
  if (rgb.empty()) return state.SkipWithError("cannot read vtest.avi");
  larodConnection* conn = nullptr;
  larodError* error = nullptr;
  int model_fd = open(package_file("ssd_square.model").c_str(), O_RDONLY);
  if (model_fd < 0 || !larodConnect(&conn, &error)) {
    if (model_fd >= 0) close(model_fd);
    return state.SkipWithError("cannot open the ssd model or connect");
  }
  larodModel* model = larodLoadModel(conn, model_fd, LAROD_ACCESS_PUBLIC, "ssd", &error);
  size_t num_inputs = 0, num_outputs = 0;
  larodTensor** inputs = model ? larodCreateModelInputs(model, &num_inputs, &error) : nullptr;
  larodTensor** outputs = model ? larodCreateModelOutputs(model, &num_outputs, &error) : nullptr;
  std::vector<int> fds;
  larodInferenceRequest* request = nullptr;
  if (inputs && outputs && num_inputs == 1 && num_outputs == 4) {
    fds.push_back(temp_file(300 * 300 * 3));
    for (size_t bytes : {400, 100, 100, 4}) fds.push_back(temp_file(bytes));
    if (pwrite(fds[0], rgb.data, 300 * 300 * 3, 0) == 300 * 300 * 3) {
      bool bound = larodSetTensorFd(inputs[0], fds[0], &error);
      for (size_t i = 0; bound && i < 4; ++i)
        bound = larodSetTensorFd(outputs[i], fds[i + 1], &error);
      if (bound) request = larodCreateInferenceRequest(model, inputs, 1, outputs, 4, &error);
    }
  }
  if (request == nullptr) {
    state.SkipWithError(error ? error->msg : "cannot set up the inference");
  } else {
    for (auto _ : state) {
      for (size_t i = 1; i < fds.size(); ++i) lseek(fds[i], 0, SEEK_SET);
      if (!larodRunInference(conn, request, &error)) {
        state.SkipWithError(error->msg);
        break;
      }
    }
  }
  larodClearError(&error);
  larodDestroyInferenceRequest(&request);
  larodDestroyTensors(&inputs, num_inputs);
  larodDestroyTensors(&outputs, num_outputs);
  if (model) larodDeleteModel(conn, model, nullptr);
  larodDestroyModel(&model);
  larodDisconnect(&conn, nullptr);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(model_fd);
}

BENCHMARK(SsdForward)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(SsdForwardOpenCv)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Arg(1)->Arg(2);
BENCHMARK(SsdBackendDetect)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(SsdLarodInference)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(SsdInputConversion)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);
BENCHMARK(SsdDecode)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);
BENCHMARK(SsdOverhead)->Unit(benchmark::kMillisecond)->MinTime(10.0);
BENCHMARK(SsdFrameStep)->Unit(benchmark::kMillisecond)->MinTime(10.0)->Arg(0)->Arg(1);
BENCHMARK(SsdFrameStepParts)->Unit(benchmark::kMillisecond)->MinTime(5.0)->Arg(0)->Arg(1);
BENCHMARK(SsdWholePicture)->Unit(benchmark::kMillisecond)->MinTime(15.0);
BENCHMARK(SsdEngines)->Unit(benchmark::kMillisecond)->MinTime(15.0);
BENCHMARK(SsdWays)->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace
