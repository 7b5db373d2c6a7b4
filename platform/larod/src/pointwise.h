// The 1 x 1 convolutions of the network (most of its work) as a matrix
// product on Eigen's kernels, built for AVX2 with FMA: on such a processor
// Debian's XNNPACK gets 17-33 GFLOP/s out of these products on one core,
// Eigen 28-80 (bench/ssd_bench.cpp, SsdEngines).
#pragma once

#include <cstddef>

struct pthreadpool;

namespace larod_host {

// Whether this build and this processor run pointwise_convolution.
bool pointwise_available();
// Whether this build has it (made with AVX2 and FMA); pointwise_available()
// also asks the processor.
bool pointwise_built();

// For each of `rows` NHWC positions m and each output channel n:
//   out[m][n] = clamp(bias[n] + sum over k of in[m][k] * weights[n][k], min, max)
// (bias may be nullptr), in tiles of rows on the pool; `yield` lets the
// pool's workers sleep when it ends instead of spinning.
void pointwise_convolution(pthreadpool* pool, bool yield, const float* in, size_t rows,
                           size_t in_channels, const float* weights, const float* bias,
                           size_t out_channels, float min, float max, float* out);

}  // namespace larod_host
