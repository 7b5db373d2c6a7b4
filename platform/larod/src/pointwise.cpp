// Built with AVX2 and FMA where the build is for x86-64 (see the
// CMakeLists): called only after pointwise_available() has checked the
// processor, from code built for the baseline.
#include "pointwise.h"

#include <pthreadpool.h>

#include <Eigen/Core>
#include <algorithm>

namespace larod_host {

#if defined(__AVX2__) && defined(__FMA__)

namespace {

using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per task: enough for the product to run at full speed, small enough
// that every thread gets several. Where a layer has few rows (the deep
// layers: a few hundred positions, a thousand channels) the output channels
// are split too, in multiples of the kernels' 16 lanes.
constexpr size_t kTileRows = 128;
constexpr size_t kTasksPerThread = 4;
constexpr size_t kChannelStep = 16;

struct Task {
  const float* in;
  size_t in_channels;
  const float* weights;
  const float* bias;
  size_t out_channels;
  float min, max;
  float* out;
};

void run_tile(void* context, size_t first_row, size_t first_channel, size_t rows, size_t channels) {
  const Task& t = *static_cast<const Task*>(context);
  const Eigen::Index k = static_cast<Eigen::Index>(t.in_channels);
  const Eigen::Index n = static_cast<Eigen::Index>(channels);
  const Eigen::Index m = static_cast<Eigen::Index>(rows);
  // NHWC rows seen column-major: the input is k x m, the output n x m (of
  // out_channels x m).
  Eigen::Map<const ColMajor> in(t.in + first_row * t.in_channels, k, m);
  Eigen::Map<const RowMajor> weights(t.weights + first_channel * t.in_channels, n, k);
  Eigen::Map<ColMajor, 0, Eigen::OuterStride<>> out(
      t.out + first_row * t.out_channels + first_channel, n, m,
      Eigen::OuterStride<>(static_cast<Eigen::Index>(t.out_channels)));
  out.noalias() = weights * in;
  if (t.bias != nullptr)
    out.colwise() += Eigen::Map<const Eigen::VectorXf>(t.bias + first_channel, n);
  out = out.cwiseMax(t.min).cwiseMin(t.max);
}

}  // namespace

bool pointwise_built() {
  return true;
}

void pointwise_convolution(pthreadpool* pool, bool yield, const float* in, size_t rows,
                           size_t in_channels, const float* weights, const float* bias,
                           size_t out_channels, float min, float max, float* out) {
  Task task{in, in_channels, weights, bias, out_channels, min, max, out};
  const size_t wanted = kTasksPerThread * std::max<size_t>(1, pthreadpool_get_threads_count(pool));
  const size_t row_tiles = (rows + kTileRows - 1) / kTileRows;
  size_t tile_channels = out_channels;
  if (row_tiles < wanted) {
    const size_t splits = (wanted + row_tiles - 1) / row_tiles;
    tile_channels = (out_channels + splits - 1) / splits;
    tile_channels = std::min(
        out_channels,
        std::max(kChannelStep, (tile_channels + kChannelStep - 1) / kChannelStep * kChannelStep));
  }
  pthreadpool_parallelize_2d_tile_2d(
      pool, run_tile, &task, rows, out_channels, kTileRows, tile_channels,
      PTHREADPOOL_FLAG_DISABLE_DENORMALS | (yield ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0));
}

#else

bool pointwise_built() {
  return false;
}

void pointwise_convolution(pthreadpool*, bool, const float*, size_t, size_t, const float*,
                           const float*, size_t, float, float, float*) {}

#endif

}  // namespace larod_host
