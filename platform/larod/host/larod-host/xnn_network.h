// The forward pass of a convolutional network on XNNPACK, from the weights
// file that scripts/tflite_to_weights.py writes (its header says the format).
// A NetworkGraph is the parsed file; a NetworkRuntime runs it for one batch
// size and input size, on the process's one thread pool, one XNNPACK
// runtime per operator so that the pool's workers sleep between operators.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct xnn_runtime;
struct pthreadpool;

namespace larod_host {

// The number of threads a network runs on when the camera's configuration
// names none: all cores up to four (more gain little on this network and
// take cores from the rest of the application).
int default_network_threads();

// The thread pool of `threads` threads that every network of the process
// shares: the same pool while the count stays the same. Its workers yield
// to the system after each forward pass instead of spinning.
std::shared_ptr<pthreadpool> shared_thread_pool(int threads);

// The number of threads of the pool the networks share now (0: none yet).
int shared_thread_pool_threads();

// The parsed weights file: operators in order, tensors named by number.
class NetworkGraph {
 public:
  enum class Op { kConv2d, kDepthwise, kAdd };
  enum class Padding { kSame, kValid };
  struct Node {
    Op op;
    int in = 0;
    int in2 = 0;  // add: the second operand
    int out = 0;
    float min = 0.0f;  // the fused activation's output range
    float max = 0.0f;
    Padding padding = Padding::kSame;
    int kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    int in_channels = 0;
    int out_channels = 0;
    int multiplier = 1;
    size_t weights = 0;
    long bias = -1;  // offset into the data, -1: none
  };
  // One output: NHWC tensors that, one after another per image, make its
  // rows of `depth` values.
  struct Output {
    std::string name;
    int depth = 0;
    std::vector<int> parts;
  };

  // Parses a weights file; nullptr with *error saying what does not fit
  // (unknown operator, wrong sizes, data cut short or too long).
  static std::shared_ptr<const NetworkGraph> parse(const std::string& bytes, std::string* error);

  int input = 0;
  int input_channels = 0;
  std::vector<Node> nodes;
  std::vector<Output> outputs;
  std::vector<float> data;
};

// Which of two ways of running a pass to take, from their measured times:
// each way is timed once, then the faster one is taken, and every
// kProbeEvery-th pass the other, so that when the machine's load changes the
// choice follows. The way taken keeps a running average of its times (a new
// pass weighs kWeight); a probe's time stands for its way until the next.
class PassChooser {
 public:
  static constexpr int kProbeEvery = 32;
  static constexpr double kWeight = 0.3;
  explicit PassChooser(int ways = 2) : ways_(ways < 2 ? 1 : 2) {}
  int pick();
  void observe(int way, double seconds);
  int ways() const { return ways_; }

 private:
  int ways_;
  long runs_ = 0;
  bool probing_ = false;
  double estimate_[2] = {-1.0, -1.0};
};

class NetworkRuntime {
 public:
  // The graph set up for `batch` images of width x height on `threads`
  // threads; nullptr with *error when its tensors do not fit together at
  // that size or XNNPACK refuses it. own_pointwise: the way per operator
  // runs the 1 x 1 convolutions as our own matrix products where this
  // processor can (false: XNNPACK's, for comparison).
  static std::unique_ptr<NetworkRuntime> create(std::shared_ptr<const NetworkGraph> graph,
                                                int batch, int height, int width, int threads,
                                                std::string* error, bool own_pointwise = true);
  ~NetworkRuntime();
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  // The input, batch x height x width x channels floats, written before run().
  float* input() { return input_.data(); }
  // The two ways a pass runs. kWhole: the network in one XNNPACK runtime;
  // its workers spin between operators. kPerOperator (made with more than
  // one thread or with our own 1 x 1 convolutions): a runtime per operator
  // whose workers sleep between them, which wins when the machine has more
  // runnable threads than cores, and where the 1 x 1 convolutions are ours,
  // on an idle machine too. Both give the same outputs to rounding; without
  // the second way, kPerOperator runs kWhole.
  enum class Pass { kWhole, kPerOperator };
  // Runs the network the way that has been faster lately; false with
  // *error when XNNPACK fails.
  bool run(std::string* error);
  // Runs the network one given way.
  bool run_as(Pass pass, std::string* error);
  // Output `name` of the last run (batch x rows x depth floats), or nullptr
  // when the network has no such output; *rows gets the rows per image.
  const float* output(const std::string& name, size_t* rows, int* depth) const;
  int threads() const { return threads_; }

 private:
  NetworkRuntime() = default;

  struct Part {
    int tensor;
    std::vector<float> buffer;  // batch x h x w x c, with XNNPACK's slack
    size_t per_image = 0;
  };
  struct Joined {
    std::string name;
    int depth = 0;
    size_t rows = 0;
    std::vector<size_t> parts;  // indices into parts_
    std::vector<float> values;
  };
  std::shared_ptr<const NetworkGraph> graph_;
  std::shared_ptr<pthreadpool> pool_;
  // One node of the way per operator: an XNNPACK runtime, or (runtime
  // nullptr) a 1 x 1 convolution of ours from `in` to `out` over `rows`.
  struct Step {
    xnn_runtime* runtime;
    const NetworkGraph::Node* pointwise;
    const float* in;
    float* out;
    size_t rows;
  };
  xnn_runtime* whole_ = nullptr;
  std::vector<Step> steps_;  // in order
  bool own_pointwise_ = false;
  std::vector<std::vector<float>> buffers_;  // shared by tensors whose lives do not overlap
  int batch_ = 1;
  int threads_ = 1;
  std::vector<float> input_;
  std::vector<Part> parts_;
  std::vector<Joined> joined_;
  PassChooser chooser_{1};
};

}  // namespace larod_host
