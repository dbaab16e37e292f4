#pragma once

// Vector kernels compiled once per instruction-set level; one table is chosen
// on first use from what the CPU offers. Nothing runs at load time.

#include <cstddef>

namespace zubrik::tensor::ops::kernels {

// dst (m x n, unit column stride) = lhs (m x k, any strides) x rhs (k x n,
// unit column stride). Each element is a fused multiply-add chain over k in
// increasing order from zero.
struct ProductArgs {
  std::size_t m, n, k;
  const float* lhs;
  std::ptrdiff_t lhs_row, lhs_col;
  const float* rhs;
  std::ptrdiff_t rhs_row;
  float* dst;
  std::ptrdiff_t dst_row;
};

// Depthwise convolution of one item: output channel o reads input channel
// o / multiplier. Taps that fall on padding are skipped; each output is
// ((0 + t0) + t1) + ... over the remaining taps in kernel order, multiplied
// and added separately (no fused multiply-add).
struct DepthwiseArgs {
  const float* input;  // [channels, height, width], contiguous
  std::size_t channels, height, width;
  const float* weight;  // tap t of output o at o * weight_row + t * weight_col
  std::size_t weight_row, weight_col;
  std::size_t multiplier;
  std::size_t kernel_h, kernel_w;
  std::size_t stride_h, stride_w;
  std::size_t pad_h, pad_w;
  std::size_t dilation_h, dilation_w;
  float* output;  // [channels * multiplier, out_h, out_w], contiguous
  std::size_t out_h, out_w;
};

struct Table {
  const char* name;
  void (*product)(const ProductArgs&);
  void (*depthwise)(const DepthwiseArgs&);
  // y[i] = x[i] * scale + shift, multiplied and added separately.
  void (*scale_shift)(const float* x, float* y, std::size_t n, float scale, float shift);
  // x[i] = x[i] > 0 ? x[i] : 0 (NaN becomes 0).
  void (*relu)(float* x, std::size_t n);
  // x[i] = x[i] + y[i].
  void (*add)(float* x, const float* y, std::size_t n);
  // y[i] = x[i] / d, a true division (not a product with 1 / d).
  void (*divide)(const float* x, float* y, std::size_t n, float d);
  // dst[r * dst_stride + c] = src[c * src_stride + r] for r < rows, c < cols.
  void (*transpose)(const float* src, std::size_t src_stride, float* dst, std::size_t dst_stride, std::size_t rows,
                    std::size_t cols);
};

enum class Level { Baseline, Wide };

// x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512) builds of the same kernels.
const Table& baseline_table();
const Table& wide_table();

// Whether this CPU and its operating system run the wide kernels.
bool wide_supported();

// The table in use: the widest supported, chosen on first call.
const Table& active();

// For tests and benchmarks: runs the given level from now on. Returns false,
// changing nothing, when the CPU lacks it.
bool force_level(Level level);

}  // namespace zubrik::tensor::ops::kernels
