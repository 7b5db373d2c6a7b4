/*
 * Turns a weights file into a checked operator graph, sets that graph up on XNNPACK and runs it.
 * NetworkGraph::parse refuses inconsistent input early, so NetworkRuntime::create can walk the
 * nodes in file order and look up shapes, channels and weights without testing them again. create
 * binds fixed buffers to one runtime for the whole network and, where a second way may pay, to a
 * list of per-operator steps. run asks PassChooser for a way, times the pass and reports the time
 * back; both ways end in the same output parts, which are then joined per image for output to hand
 * out.
 */
#include "larod-host/xnn_network.h"

#include <pthreadpool.h>
#include <sched.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pointwise.h"

namespace larod_host {

namespace {

constexpr const char* kMagic = "sdm-network 1";
// The header is a few hundred short lines; a file without its data line in
// the first megabyte is no weights file.
constexpr size_t kMaxHeader = 1 << 20;
// These limits bound the sizes read from the file before they enter any shape arithmetic.
// kMaxStride also limits the dilation, so the widest window pad_axis can meet is (16 - 1) * 8 + 1
// = 121 pixels.
constexpr int kMaxKernel = 16;
constexpr int kMaxStride = 8;
constexpr int kMaxChannels = 1 << 14;
constexpr int kMaxMultiplier = 16;

// Infinite bounds stand for no clamping on that side. An unknown name returns false with min and
// max untouched, and parse turns that into an error.
bool activation_range(const std::string& name, float* min, float* max) {
  const float inf = std::numeric_limits<float>::infinity();
  if (name == "none") {
    *min = -inf, *max = inf;
  } else if (name == "relu") {
    *min = 0.0f, *max = inf;
  } else if (name == "relu6") {
    *min = 0.0f, *max = 6.0f;
  } else if (name == "relu1") {
    *min = -1.0f, *max = 1.0f;
  } else {
    return false;
  }
  return true;
}

bool in_range(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

// TFLite's SAME and VALID padding on one axis: the output size and the
// padding before and after (SAME puts the odd pixel after).
bool pad_axis(NetworkGraph::Padding padding, int in, int kernel, int stride, int dilation, int* out,
              int* before, int* after) {
  // Dilation spreads the kernel's taps, so a kernel of 3 with dilation 2 covers (3 - 1) * 2 + 1 =
  // 5 pixels. VALID needs at least that many input pixels and fails otherwise; with 300 pixels,
  // kernel 3 and stride 2 it gives (300 - 3) / 2 + 1 = 149.
  const int effective = (kernel - 1) * dilation + 1;
  if (padding == NetworkGraph::Padding::kValid) {
    if (in < effective) return false;
    *out = (in - effective) / stride + 1;
    *before = *after = 0;
    return true;
  }
  *out = (in + stride - 1) / stride;
  // For 300 pixels, kernel 3 and stride 2 the output is 150 and the total is 149 * 2 + 3 - 300 =
  // 1, so nothing goes before and one pixel after. The max with 0 covers strides larger than the
  // kernel, where the formula can go negative.
  const int total = std::max((*out - 1) * stride + effective - in, 0);
  *before = total / 2;
  *after = total - total / 2;
  return true;
}

std::string xnn_failure(const char* what, xnn_status status) {
  return std::string("XNNPACK cannot ") + what + " (status " + std::to_string(status) + ")";
}

struct Shape {
  size_t h, w, c;
};
// The fields follow the order in which XNNPACK's convolution definitions take their padding, while
// pad_axis fills them in pairs: top with bottom, left with right.
struct Pads {
  int top, right, bottom, left;
};

using Subgraph = std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)>;

// The ids 0 to externals - 1 are reserved for tensors whose memory the caller binds. On failure
// the returned pointer is empty and *error is set, so callers test the pointer before use. The
// subgraph is needed just until its runtime has been created, which is why callers let it go at
// the end of their block.
Subgraph make_subgraph(uint32_t externals, std::string* error) {
  xnn_subgraph_t subgraph = nullptr;
  const xnn_status status = xnn_create_subgraph(externals, 0, &subgraph);
  if (status != xnn_status_success) *error = xnn_failure("make a subgraph", status);
  return Subgraph(subgraph, xnn_delete_subgraph);
}

// A tensor of batch x shape in the subgraph: external (an id below the
// subgraph's count of externals, with its input or output flag) or, with
// XNN_INVALID_VALUE_ID, one whose memory XNNPACK plans itself.
bool define_value(xnn_subgraph_t subgraph, size_t batch, const Shape& sh, uint32_t external,
                  uint32_t flags, uint32_t* id) {
  const size_t dims[4] = {batch, sh.h, sh.w, sh.c};
  return xnn_define_tensor_value(subgraph, xnn_datatype_fp32, 4, dims, nullptr, external, flags,
                                 id) == xnn_status_success;
}

// Node n's operator (with its weights and bias) from the values in (and in2
// for an add) to out.
bool define_operator(xnn_subgraph_t subgraph, const NetworkGraph& graph,
                     const NetworkGraph::Node& n, const Pads& p, uint32_t in, uint32_t in2,
                     uint32_t out) {
  if (n.op == NetworkGraph::Op::kAdd)
    return xnn_define_add2(subgraph, n.min, n.max, in, in2, out, 0) == xnn_status_success;
  // Static tensors are handed over as pointers into graph.data, not as copies made here. The graph
  // therefore has to outlive what is built from it, which NetworkRuntime ensures by holding a
  // reference in graph_.
  auto define_static = [&](size_t n_dims, const size_t* dims, const float* data, uint32_t* id) {
    return xnn_define_tensor_value(subgraph, xnn_datatype_fp32, n_dims, dims, data,
                                   XNN_INVALID_VALUE_ID, 0, id) == xnn_status_success;
  };
  const size_t kh = static_cast<size_t>(n.kernel_h), kw = static_cast<size_t>(n.kernel_w);
  const size_t cin = static_cast<size_t>(n.in_channels);
  const size_t cout = static_cast<size_t>(n.out_channels);
  // The filter layouts the file must use: a convolution stores out x height x width x in, a
  // depthwise one 1 x height x width x out, where out is in_channels * multiplier. parse counts
  // the weights by the same products, so a change here has to be made there too.
  const size_t conv_dims[4] = {cout, kh, kw, cin};
  const size_t depthwise_dims[4] = {1, kh, kw, cout};
  const bool conv = n.op == NetworkGraph::Op::kConv2d;
  uint32_t filter = 0, bias = XNN_INVALID_VALUE_ID;
  if (!define_static(4, conv ? conv_dims : depthwise_dims, graph.data.data() + n.weights, &filter))
    return false;
  // A negative bias offset means the operator has none; the id then stays XNN_INVALID_VALUE_ID,
  // which XNNPACK takes as no bias.
  if (n.bias >= 0 && !define_static(1, &cout, graph.data.data() + n.bias, &bias)) return false;
  if (conv)
    return xnn_define_convolution_2d(subgraph, p.top, p.right, p.bottom, p.left, n.kernel_h,
                                     n.kernel_w, n.stride_h, n.stride_w, n.dilation_h, n.dilation_w,
                                     1, cin, cout, n.min, n.max, in, filter, bias, out,
                                     0) == xnn_status_success;
  return xnn_define_depthwise_convolution_2d(subgraph, p.top, p.right, p.bottom, p.left, n.kernel_h,
                                             n.kernel_w, n.stride_h, n.stride_w, n.dilation_h,
                                             n.dilation_w, n.multiplier, cin, n.min, n.max, in,
                                             filter, bias, out, 0) == xnn_status_success;
}

}  // namespace

bool pointwise_available() {
#if defined(__x86_64__)
  // The processor is asked once and the answer kept. A build without the kernels stops at
  // pointwise_built() and does not query the processor at all.
  static const bool available =
      pointwise_built() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

// The affinity mask comes first because a process may be confined to fewer cores than the machine
// has: two allowed cores on a machine of sixteen give 2, sixteen allowed cores give 4.
// hardware_concurrency may itself return 0 when it does not know, and the clamp turns that into 1.
int default_network_threads() {
  int cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, 4);
}

namespace {
// The mutex guards current_pool. The pointer is weak so that the runtimes own the pool: its
// threads end with the last holder instead of staying for the life of the process.
std::mutex pool_mutex;
std::weak_ptr<pthreadpool> current_pool;
}  // namespace

// Returns 0 when no pool is alive, which a live pool cannot give, since shared_thread_pool asks
// for at least one thread.
int shared_thread_pool_threads() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  std::shared_ptr<pthreadpool> pool = current_pool.lock();
  return pool ? static_cast<int>(pthreadpool_get_threads_count(pool.get())) : 0;
}

std::shared_ptr<pthreadpool> shared_thread_pool(int threads) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  std::weak_ptr<pthreadpool>& current = current_pool;
  // pthreadpool_create reads a count of 0 as one thread per logical processor, so zero and
  // negative requests are raised to 1 before they are compared or passed on.
  threads = std::max(1, threads);
  std::shared_ptr<pthreadpool> pool = current.lock();
  if (pool && pthreadpool_get_threads_count(pool.get()) == static_cast<size_t>(threads))
    return pool;
  // Another count (the configuration changed): a new pool; runtimes made
  // with the old one keep it until they go.
  pthreadpool_t made = pthreadpool_create(static_cast<size_t>(threads));
  if (made == nullptr) return nullptr;
  pool = std::shared_ptr<pthreadpool>(made, pthreadpool_destroy);
  current = pool;
  return pool;
}

std::shared_ptr<const NetworkGraph> NetworkGraph::parse(const std::string& bytes,
                                                        std::string* error) {
  // The newline is checked apart from the magic text so that a longer version number, such as one
  // starting with the same digit, does not pass as this format.
  const size_t magic = std::strlen(kMagic);
  if (bytes.size() < magic + 1 || bytes.compare(0, magic, kMagic) != 0 || bytes[magic] != '\n') {
    *error = "not a network weights file (no \"sdm-network 1\" header)";
    return nullptr;
  }
  auto graph = std::make_shared<NetworkGraph>();
  std::map<int, int> channels;  // defined tensors and their channel counts
  size_t pos = magic + 1;
  size_t declared = 0;
  bool have_data = false, have_input = false;
  int line_number = 1;
  // Reads one header line per turn until the data line. A tensor has to be defined before a line
  // may read it, so the input line must precede the operators, and the nodes end up in an order in
  // which they can be run. create depends on this when it looks up shapes in a single walk.
  while (!have_data) {
    const size_t end = bytes.find('\n', pos);
    if (end == std::string::npos || end > kMaxHeader) {
      *error = "the weights file's header has no data line (file cut short?)";
      return nullptr;
    }
    ++line_number;
    std::istringstream line(bytes.substr(pos, end - pos));
    pos = end + 1;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    std::string word;
    line >> word;
    auto defined = [&](int t) { return channels.count(t) != 0; };
    auto fail = [&](const std::string& why) {
      *error = where + why;
      return nullptr;
    };
    if (word == "input") {
      line >> graph->input >> graph->input_channels;
      if (!line || have_input || !in_range(graph->input_channels, 1, kMaxChannels))
        return fail("bad input line");
      channels[graph->input] = graph->input_channels;
      have_input = true;
    } else if (word == "conv2d" || word == "depthwise") {
      Node n;
      n.op = word == "conv2d" ? Op::kConv2d : Op::kDepthwise;
      std::string act, pad;
      line >> n.in >> n.out >> act >> pad >> n.kernel_h >> n.kernel_w >> n.stride_h >> n.stride_w >>
          n.dilation_h >> n.dilation_w;
      // The offset is read as a signed number so that a negative one can be refused below before
      // it is stored as size_t. Both offsets count floats from the start of the data, not bytes.
      long weights = -1;
      if (n.op == Op::kConv2d) {
        line >> n.in_channels >> n.out_channels >> weights >> n.bias;
      } else {
        line >> n.in_channels >> n.multiplier >> weights >> n.bias;
        n.out_channels = n.in_channels * n.multiplier;
      }
      if (!line) return fail("cannot read the " + word + " line");
      if (!activation_range(act, &n.min, &n.max)) return fail("unknown activation \"" + act + "\"");
      if (pad != "same" && pad != "valid") return fail("unknown padding \"" + pad + "\"");
      n.padding = pad == "same" ? Padding::kSame : Padding::kValid;
      if (!in_range(n.kernel_h, 1, kMaxKernel) || !in_range(n.kernel_w, 1, kMaxKernel) ||
          !in_range(n.stride_h, 1, kMaxStride) || !in_range(n.stride_w, 1, kMaxStride) ||
          !in_range(n.dilation_h, 1, kMaxStride) || !in_range(n.dilation_w, 1, kMaxStride) ||
          !in_range(n.in_channels, 1, kMaxChannels) || !in_range(n.out_channels, 1, kMaxChannels) ||
          !in_range(n.multiplier, 1, kMaxMultiplier) || weights < 0 || n.bias < -1)
        return fail(word + " sizes out of range");
      // This test has to come before channels[n.in] is read: operator[] on a map inserts a missing
      // key, and an inserted key would count as a defined tensor from then on.
      if (!defined(n.in))
        return fail("tensor " + std::to_string(n.in) + " is used before it is made");
      // Each tensor has one maker, the input included. This also refuses an operator that writes
      // its own input, and the buffer sharing in create relies on it, since it hands out a buffer
      // at the one node that makes a tensor.
      if (defined(n.out)) return fail("tensor " + std::to_string(n.out) + " is made twice");
      if (channels[n.in] != n.in_channels)
        return fail(word + " takes " + std::to_string(n.in_channels) + " channels, tensor " +
                    std::to_string(n.in) + " has " + std::to_string(channels[n.in]));
      n.weights = static_cast<size_t>(weights);
      channels[n.out] = n.out_channels;
      graph->nodes.push_back(n);
    } else if (word == "add") {
      Node n;
      n.op = Op::kAdd;
      std::string act;
      line >> n.in >> n.in2 >> n.out >> act;
      if (!line) return fail("cannot read the add line");
      if (!activation_range(act, &n.min, &n.max)) return fail("unknown activation \"" + act + "\"");
      if (!defined(n.in) || !defined(n.in2)) return fail("add of a tensor not made before");
      if (defined(n.out)) return fail("tensor " + std::to_string(n.out) + " is made twice");
      if (channels[n.in] != channels[n.in2]) return fail("add of tensors of unequal depth");
      n.in_channels = n.out_channels = channels[n.in];
      channels[n.out] = n.out_channels;
      graph->nodes.push_back(n);
    } else if (word == "output") {
      Output o;
      size_t count = 0;
      line >> o.name >> o.depth >> count;
      if (!line || !in_range(o.depth, 1, kMaxChannels) || count == 0 || count > 64)
        return fail("bad output line");
      for (size_t i = 0; i < count; ++i) {
        int t = 0;
        line >> t;
        if (!line) return fail("output " + o.name + " lists fewer parts than it says");
        // The input cannot be an output part: it is bound as external value 0 of the whole
        // runtime, and a part needs an external output id of its own.
        if (!defined(t) || t == graph->input)
          return fail("output " + o.name + " names tensor " + std::to_string(t) +
                      ", which no operator makes");
        // A part's channels are cut into rows of the output's depth. A 19 x 19 tensor of 12
        // channels with depth 4 gives 19 * 19 * 3 = 1083 rows; without this rule a row could
        // straddle two grid positions.
        if (channels[t] % o.depth != 0)
          return fail("output " + o.name + ": tensor " + std::to_string(t) + " of depth " +
                      std::to_string(channels[t]) + " is no whole number of rows of " +
                      std::to_string(o.depth));
        o.parts.push_back(t);
      }
      graph->outputs.push_back(o);
    } else if (word == "data") {
      line >> declared;
      if (!line) return fail("bad data line");
      have_data = true;
    } else {
      // An empty line also ends here, as an operator with an empty name.
      return fail("unknown operator \"" + word + "\"");
    }
    std::string rest;
    if (line >> rest) return fail("unexpected \"" + rest + "\" at the end of the line");
  }
  if (!have_input || graph->outputs.empty()) {
    *error = "the weights file names no input or no output";
    return nullptr;
  }
  // Every tensor an operator makes feeds another or an output (XNNPACK
  // gives a tensor that nothing reads no memory).
  std::map<int, bool> used;
  for (const Node& n : graph->nodes) {
    used[n.in] = true;
    if (n.op == Op::kAdd) used[n.in2] = true;
  }
  for (const Output& o : graph->outputs)
    for (int t : o.parts) used[t] = true;
  // A made tensor that nothing reads would also have no entry as a last read in create, so its
  // shared buffer would not be released.
  for (const Node& n : graph->nodes) {
    if (!used[n.out]) {
      *error = "tensor " + std::to_string(n.out) + " is used nowhere";
      return nullptr;
    }
  }
  // pos now stands just past the data line's newline, where the raw floats begin.
  const size_t available = bytes.size() - pos;
  // The division comes first so that a huge declared count is refused before declared *
  // sizeof(float) could wrap round. The second test catches leftovers: with 10 bytes present and 2
  // floats declared, 2 passes the division but 10 is not 8.
  if (declared > available / sizeof(float) || available != declared * sizeof(float)) {
    *error = "truncated or overlong weights: " + std::to_string(declared) + " floats (" +
             std::to_string(declared * sizeof(float)) + " bytes) declared, " +
             std::to_string(available) + " bytes present";
    return nullptr;
  }
  graph->data.resize(declared);
  // The floats are copied because they follow a text header of any length and so need not be
  // aligned within the string. They are taken in this machine's byte order.
  if (declared > 0) std::memcpy(graph->data.data(), bytes.data() + pos, available);
  for (const Node& n : graph->nodes) {
    if (n.op == Op::kAdd) continue;
    // Widening the first factor to size_t keeps the product out of int arithmetic: at the limits
    // it reaches 16384 * 16 * 16 * 16384 = 2^36. The check covers the last weight read, so the
    // operators can later use plain pointers into data.
    const size_t count =
        n.op == Op::kConv2d
            ? static_cast<size_t>(n.out_channels) * n.kernel_h * n.kernel_w * n.in_channels
            : static_cast<size_t>(n.kernel_h) * n.kernel_w * n.out_channels;
    const bool bias_fits =
        n.bias < 0 || static_cast<size_t>(n.bias) + n.out_channels <= graph->data.size();
    if (n.weights + count > graph->data.size() || !bias_fits) {
      *error = "the weights of tensor " + std::to_string(n.out) + " lie past the data's end";
      return nullptr;
    }
  }
  return graph;
}

std::unique_ptr<NetworkRuntime> NetworkRuntime::create(std::shared_ptr<const NetworkGraph> graph,
                                                       int batch, int height, int width,
                                                       int threads, std::string* error,
                                                       bool own_pointwise) {
  // XNNPACK is initialised once per process and the status is kept, so a later create reports the
  // same failure instead of trying again.
  static std::once_flag once;
  static xnn_status init = xnn_status_uninitialized;
  std::call_once(once, [] { init = xnn_initialize(nullptr); });
  if (init != xnn_status_success) {
    *error = xnn_failure("start on this processor", init);
    return nullptr;
  }
  // From here on an early return destroys rt, whose destructor deletes the runtimes made so far.
  std::unique_ptr<NetworkRuntime> rt(new NetworkRuntime());
  rt->graph_ = graph;
  rt->batch_ = batch;
  rt->threads_ = std::max(1, threads);
  rt->own_pointwise_ = own_pointwise && pointwise_available();
  // Two ways are offered when there are pool workers to put to sleep or our own matrix products to
  // use. With one thread and neither, the per-operator way is not built and its buffers are not
  // allocated.
  rt->chooser_ = PassChooser(rt->threads_ > 1 || rt->own_pointwise_ ? 2 : 1);
  rt->pool_ = shared_thread_pool(rt->threads_);
  if (!rt->pool_) {
    *error = "cannot start a pool of " + std::to_string(rt->threads_) + " threads";
    return nullptr;
  }
  const size_t b = static_cast<size_t>(batch);
  // XNNPACK may read up to XNN_EXTRA_BYTES past the end of a tensor it is given, so the buffers
  // made here are longer than their tensors by that much. per_image leaves the slack out, since it
  // is no part of the data.
  const size_t slack = XNN_EXTRA_BYTES / sizeof(float);

  // Every tensor's size at this input size, and each convolution's padding.
  std::map<int, Shape> shapes;
  // Runs parallel to graph->nodes, index for index; an add keeps its zeros.
  std::vector<Pads> pads(graph->nodes.size(), Pads{0, 0, 0, 0});
  shapes[graph->input] = {static_cast<size_t>(height), static_cast<size_t>(width),
                          static_cast<size_t>(graph->input_channels)};
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    const auto& n = graph->nodes[i];
    const Shape in = shapes.at(n.in);
    const std::string what = "tensor " + std::to_string(n.out);
    if (n.op == NetworkGraph::Op::kAdd) {
      const Shape in2 = shapes.at(n.in2);
      // parse has already matched the channels, but heights and widths depend on the input size
      // chosen here, so they can be compared no earlier.
      if (in.h != in2.h || in.w != in2.w) {
        *error = what + ": an add of unequal sizes at " + size;
        return nullptr;
      }
      shapes[n.out] = in;
      continue;
    }
    int oh = 0, ow = 0;
    Pads& p = pads[i];
    if (!pad_axis(n.padding, static_cast<int>(in.h), n.kernel_h, n.stride_h, n.dilation_h, &oh,
                  &p.top, &p.bottom) ||
        !pad_axis(n.padding, static_cast<int>(in.w), n.kernel_w, n.stride_w, n.dilation_w, &ow,
                  &p.left, &p.right)) {
      *error = what + ": the input " + size + " is too small for the network";
      return nullptr;
    }
    shapes[n.out] = {static_cast<size_t>(oh), static_cast<size_t>(ow),
                     static_cast<size_t>(n.out_channels)};
  }
  auto floats = [&](int tensor) {
    const Shape& sh = shapes.at(tensor);
    return b * sh.h * sh.w * sh.c;
  };

  // Memory: the input and the tensors the outputs are made of have buffers
  // of their own; every other tensor takes a shared buffer from the node
  // that makes it to the last node that reads it.
  std::map<int, size_t> part_of;
  for (const auto& o : graph->outputs)
    for (int t : o.parts)
      if (!part_of.count(t)) {
        // A tensor named by several outputs, or twice by one, gets a single part; the joining step
        // copies from it as often as it is listed.
        part_of[t] = rt->parts_.size();
        Part part{t, {}, floats(t) / b};
        part.buffer.assign(floats(t) + slack, 0.0f);
        rt->parts_.push_back(std::move(part));
      }
  rt->input_.assign(floats(graph->input) + slack, 0.0f);
  std::map<int, size_t> last_read;
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    // Later nodes overwrite earlier entries, so what remains is the index of the last reader.
    last_read[graph->nodes[i].in] = i;
    if (graph->nodes[i].op == NetworkGraph::Op::kAdd) last_read[graph->nodes[i].in2] = i;
  }
  std::map<int, size_t> buffer_of;  // shared tensors: their buffer
  std::vector<size_t> capacity;     // the shared buffers' sizes in floats
  std::vector<size_t> free_buffers;
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    const int out = graph->nodes[i].out;
    if (!part_of.count(out)) {
      // The smallest free buffer that holds it, else the largest grown, else a new one.
      const size_t need = floats(out) + slack;
      // With free buffers of 100, 400 and 200 floats, a need of 150 moves from 100 to 400 and then
      // to 200, the tightest fit. A need of 500 settles on 400 and grows it to 500. Growing costs
      // nothing at this point because these are just planned sizes; the memory is allocated after
      // the walk.
      auto best = free_buffers.end();
      for (auto it = free_buffers.begin(); it != free_buffers.end(); ++it) {
        const bool fits = capacity[*it] >= need;
        if (best == free_buffers.end() ||
            (fits && (capacity[*best] < need || capacity[*it] < capacity[*best])) ||
            (!fits && capacity[*best] < need && capacity[*it] > capacity[*best]))
          best = it;
      }
      if (best == free_buffers.end()) {
        buffer_of[out] = capacity.size();
        capacity.push_back(need);
      } else {
        buffer_of[out] = *best;
        capacity[*best] = std::max(capacity[*best], need);
        free_buffers.erase(best);
      }
    }
    // Inputs read for the last time free their buffers for later nodes.
    for (int in : {graph->nodes[i].in, graph->nodes[i].in2}) {
      // Inputs are released after the output has taken its buffer, so a node's output does not
      // land on the memory it is still reading. Input and part tensors are not in buffer_of and
      // are passed over.
      auto shared = buffer_of.find(in);
      if (shared == buffer_of.end() || last_read[in] != i) continue;
      // An add of a tensor to itself comes here twice. Listing its buffer twice would later give
      // the same memory to two live tensors.
      if (std::find(free_buffers.begin(), free_buffers.end(), shared->second) == free_buffers.end())
        free_buffers.push_back(shared->second);
    }
  }
  // Only the runtimes per operator use them (one thread without our own
  // pointwise convolutions makes none).
  if (rt->chooser_.ways() > 1) {
    rt->buffers_.resize(capacity.size());
    for (size_t k = 0; k < capacity.size(); ++k) rt->buffers_[k].assign(capacity[k], 0.0f);
  }
  // The pointers go into XNNPACK bindings and steps, so the vectors behind them must not be
  // resized or reallocated after this point.
  auto memory = [&](int tensor) -> float* {
    if (tensor == graph->input) return rt->input_.data();
    auto part = part_of.find(tensor);
    if (part != part_of.end()) return rt->parts_[part->second].buffer.data();
    return rt->buffers_[buffer_of.at(tensor)].data();
  };

  // The whole network in one runtime: XNNPACK plans the inner tensors'
  // memory, the input and the outputs' parts are ours. Its workers spin
  // between operators and sleep when a pass ends (XNN_FLAG_YIELD_WORKERS).
  {
    Subgraph subgraph = make_subgraph(static_cast<uint32_t>(1 + rt->parts_.size()), error);
    if (!subgraph) return nullptr;
    std::map<int, uint32_t> ids;
    // Defines a tensor at its first use and returns the same id afterwards; a second definition
    // would be a separate value, cut off from the node that makes it. Id 0 is the input and 1 + k
    // is parts_[k], matching the bindings made below. A part may also be read by later nodes.
    auto value = [&](int tensor, uint32_t* id) {
      auto known = ids.find(tensor);
      if (known != ids.end()) {
        *id = known->second;
        return true;
      }
      uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
      auto part = part_of.find(tensor);
      if (tensor == graph->input) {
        external = 0, flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
      } else if (part != part_of.end()) {
        external = static_cast<uint32_t>(1 + part->second), flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
      }
      if (!define_value(subgraph.get(), b, shapes.at(tensor), external, flags, id)) return false;
      ids[tensor] = *id;
      return true;
    };
    for (size_t i = 0; i < graph->nodes.size(); ++i) {
      const auto& n = graph->nodes[i];
      const bool add = n.op == NetworkGraph::Op::kAdd;
      uint32_t in = 0, in2 = 0, out = 0;
      if (!value(n.in, &in) || (add && !value(n.in2, &in2)) || !value(n.out, &out) ||
          !define_operator(subgraph.get(), *graph, n, pads[i], in, in2, out)) {
        *error = "tensor " + std::to_string(n.out) + ": XNNPACK refuses the " +
                 (add ? "add" : "convolution");
        return nullptr;
      }
    }
    xnn_status status =
        xnn_create_runtime_v2(subgraph.get(), rt->pool_.get(), XNN_FLAG_YIELD_WORKERS, &rt->whole_);
    if (status != xnn_status_success) {
      *error = xnn_failure("set the network up", status);
      return nullptr;
    }
    std::vector<xnn_external_value> bound = {{0, rt->input_.data()}};
    for (size_t k = 0; k < rt->parts_.size(); ++k)
      bound.push_back({static_cast<uint32_t>(1 + k), rt->parts_[k].buffer.data()});
    status = xnn_setup_runtime(rt->whole_, bound.size(), bound.data());
    if (status != xnn_status_success) {
      *error = xnn_failure("bind the network's buffers", status);
      return nullptr;
    }
  }

  // The other way: one runtime per node, each yielding the pool's workers
  // when it ends: between operators the workers sleep instead of spinning,
  // which on an oversubscribed machine keeps them from starving the thread
  // that waits for them. The inner tensors share our buffers. Where this
  // processor runs them, the 1 x 1 convolutions are our own matrix products.
  for (size_t i = 0; rt->chooser_.ways() > 1 && i < graph->nodes.size(); ++i) {
    const auto& n = graph->nodes[i];
    const std::string what = "tensor " + std::to_string(n.out);
    const bool add = n.op == NetworkGraph::Op::kAdd;
    // Dilation and padding need no test: a 1 x 1 kernel covers one pixel at any dilation, and with
    // stride 1 both paddings come to 0. Output positions then match input positions, so the
    // product has batch * height * width rows, for example 2 * 19 * 19 = 722.
    const bool pointwise = n.op == NetworkGraph::Op::kConv2d && n.kernel_h == 1 &&
                           n.kernel_w == 1 && n.stride_h == 1 && n.stride_w == 1;
    if (rt->own_pointwise_ && pointwise) {
      const Shape& sh = shapes.at(n.in);
      // A null runtime marks a step of our own. It keeps a pointer to the node inside the graph,
      // which graph_ holds alive.
      rt->steps_.push_back({nullptr, &n, memory(n.in), memory(n.out), b * sh.h * sh.w});
      continue;
    }
    // Inputs take ids from 0 and the output takes the last one: 0 and 1 for a convolution, 0, 1
    // and 2 for an add.
    const uint32_t externals = add ? 3 : 2;
    Subgraph subgraph = make_subgraph(externals, error);
    if (!subgraph) return nullptr;
    uint32_t in = 0, in2 = 0, out = 0;
    const bool ok =
        define_value(subgraph.get(), b, shapes.at(n.in), 0, XNN_VALUE_FLAG_EXTERNAL_INPUT, &in) &&
        (!add || define_value(subgraph.get(), b, shapes.at(n.in2), 1, XNN_VALUE_FLAG_EXTERNAL_INPUT,
                              &in2)) &&
        define_value(subgraph.get(), b, shapes.at(n.out), externals - 1,
                     XNN_VALUE_FLAG_EXTERNAL_OUTPUT, &out) &&
        define_operator(subgraph.get(), *graph, n, pads[i], in, in2, out);
    if (!ok) {
      *error = what + ": XNNPACK refuses the " + (add ? "add" : "convolution");
      return nullptr;
    }
    xnn_runtime_t step = nullptr;
    xnn_status status =
        xnn_create_runtime_v2(subgraph.get(), rt->pool_.get(), XNN_FLAG_YIELD_WORKERS, &step);
    if (status != xnn_status_success) {
      *error = what + ": " + xnn_failure("set the operator up", status);
      return nullptr;
    }
    // Stored before its buffers are bound, so that a failed binding still leaves the runtime to
    // the destructor.
    rt->steps_.push_back({step, nullptr, nullptr, nullptr, 0});
    std::vector<xnn_external_value> bound = {{0, memory(n.in)}};
    if (add) bound.push_back({1, memory(n.in2)});
    bound.push_back({externals - 1, memory(n.out)});
    status = xnn_setup_runtime(step, bound.size(), bound.data());
    if (status != xnn_status_success) {
      *error = what + ": " + xnn_failure("bind the operator's buffers", status);
      return nullptr;
    }
  }

  for (const auto& o : graph->outputs) {
    Joined j;
    j.name = o.name;
    j.depth = o.depth;
    size_t per_image = 0;
    for (int t : o.parts) {
      j.parts.push_back(part_of.at(t));
      per_image += rt->parts_[part_of.at(t)].per_image;
    }
    // rows counts one image, while values holds batch times as many. The divisions in parse make
    // this one exact.
    j.rows = per_image / static_cast<size_t>(o.depth);
    j.values.assign(b * per_image, 0.0f);
    rt->joined_.push_back(std::move(j));
  }
  return rt;
}

// The runtimes are deleted in the body, before the members go, because they still use the pool and
// the weights that pool_ and graph_ keep alive.
NetworkRuntime::~NetworkRuntime() {
  if (whole_ != nullptr) xnn_delete_runtime(whole_);
  for (const Step& step : steps_)
    if (step.runtime != nullptr) xnn_delete_runtime(step.runtime);
}

// A pick and the observe after it belong together: pick sets probing_, and observe reads it to
// decide how to store the time. With two ways, the first two timed passes try way 0 and then way
// 1.
int PassChooser::pick() {
  ++runs_;
  probing_ = false;
  // A way not yet timed goes first; then the faster one, and the other
  // every kProbeEvery-th pass so that a change of load is noticed.
  for (int way = 0; way < ways_; ++way)
    if (estimate_[way] < 0) return way;
  if (ways_ < 2) return 0;
  // A tie goes to way 0, the whole network in one runtime.
  const int best = estimate_[1] < estimate_[0] ? 1 : 0;
  probing_ = runs_ % kProbeEvery == 0;
  return probing_ ? 1 - best : best;
}

void PassChooser::observe(int way, double seconds) {
  if (way < 0 || way >= ways_) return;
  double& e = estimate_[way];
  // A probe's one fresh time replaces the way's old average, which dates
  // from when it was last taken.
  e = e < 0 || probing_ ? seconds : e + kWeight * (seconds - e);
}

// The measured time includes joining the outputs, which costs the same either way. No lock is
// taken, and a pass writes the shared buffers, the outputs and the chooser, so passes on one
// runtime must follow one another.
bool NetworkRuntime::run(std::string* error) {
  const int way = chooser_.pick();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = run_as(way == 0 ? Pass::kWhole : Pass::kPerOperator, error);
  chooser_.observe(way,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

bool NetworkRuntime::run_as(Pass pass, std::string* error) {
  // A request for the per-operator way falls back to the whole runtime when no steps were built,
  // so a caller may ask for either.
  if (pass == Pass::kPerOperator && !steps_.empty()) {
    for (const Step& step : steps_) {
      if (step.runtime == nullptr) {
        const NetworkGraph::Node& n = *step.pointwise;
        pointwise_convolution(pool_.get(), true, step.in, step.rows,
                              static_cast<size_t>(n.in_channels), graph_->data.data() + n.weights,
                              n.bias >= 0 ? graph_->data.data() + n.bias : nullptr,
                              static_cast<size_t>(n.out_channels), n.min, n.max, step.out);
        continue;
      }
      const xnn_status status = xnn_invoke_runtime(step.runtime);
      if (status != xnn_status_success) {
        *error = xnn_failure("run the network", status);
        return false;
      }
    }
  } else {
    const xnn_status status = xnn_invoke_runtime(whole_);
    if (status != xnn_status_success) {
      *error = xnn_failure("run the network", status);
      return false;
    }
  }
  // Each image's parts one after another.
  for (auto& j : joined_) {
    // Each part's buffer holds its whole batch, but readers expect one image's rows together. With
    // parts A of 8 and B of 4 floats per image and a batch of 2, the result is A[0..7], B[0..3],
    // A[8..15], B[4..7].
    float* to = j.values.data();
    for (int image = 0; image < batch_; ++image) {
      for (size_t k : j.parts) {
        const Part& p = parts_[k];
        std::memcpy(to, p.buffer.data() + image * p.per_image, p.per_image * sizeof(float));
        to += p.per_image;
      }
    }
  }
  return true;
}

// The pointer belongs to the runtime and the next pass overwrites what it shows. It may be asked
// for before the first pass, when the values are zeros, to learn rows and depth. An unknown name
// returns nullptr and leaves both untouched.
const float* NetworkRuntime::output(const std::string& name, size_t* rows, int* depth) const {
  for (const auto& j : joined_) {
    if (j.name != name) continue;
    *rows = j.rows;
    *depth = j.depth;
    return j.values.data();
  }
  return nullptr;
}

}  // namespace larod_host
