// The dispatched vector kernels at every level this CPU runs: the matrix
// product against a double-precision sum, the depthwise convolution and the
// element-wise kernels against the scalar rule bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tests/conv_test_support.hpp"

namespace {

using zubrik::layers::Conv2d;
using zubrik::layers::Conv2dParams;
using zubrik::layers::Pair;
using zubrik::tensor::Tensor;
namespace kernels = zubrik::tensor::ops::kernels;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The levels to run here; the wide one only where the CPU has it.
std::vector<kernels::Level> runnable_levels() {
  std::vector<kernels::Level> levels{kernels::Level::Baseline};
  if (kernels::wide_supported()) levels.push_back(kernels::Level::Wide);
  return levels;
}

const char* level_name(kernels::Level level) { return level == kernels::Level::Wide ? "wide" : "baseline"; }

// Restores the automatic choice (the widest level) when a test ends.
struct LevelScope {
  explicit LevelScope(kernels::Level level) { EXPECT_TRUE(kernels::force_level(level)); }
  ~LevelScope() { kernels::force_level(kernels::wide_supported() ? kernels::Level::Wide : kernels::Level::Baseline); }
};

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// ---- matrix product ----
// The levels may take different paths for one shape (register counts differ),
// so each is held to the double-precision sum on its own.

struct ProductShape {
  std::size_t m, n, k;
  std::size_t lhs_col;  // lhs column stride: 1 row-major, else a gap
};

// Column counts straddle every vector width, block size and the widest row
// kept in registers; row counts every register block and its remainder;
// depths the unrolled step of four.
const ProductShape kProductShapes[] = {
    {1, 1, 1, 1},     {1, 7, 5, 1},     {1, 17, 3, 2},    {1, 65, 9, 1},     {1, 120, 64, 1},
    {1, 1536, 37, 1}, {3, 200, 6, 3},   {4, 97, 4, 1},    {5, 10, 64, 1},    {5, 8, 13, 2},
    {9, 49, 7, 1},    {13, 16, 11, 1},  {128, 96, 128, 1}, {128, 32, 9, 1},  {7, 1, 19, 1},
    {1, 96, 5, 1},    {1, 97, 6, 1},    {2, 256, 7, 1},   {2, 257, 3, 2},
};

// dst (with a NaN border of one column) from the dispatched product.
std::vector<float> run_product(const ProductShape& s, const std::vector<float>& lhs, const std::vector<float>& rhs) {
  const std::size_t dst_row = s.n + 1;
  std::vector<float> dst(s.m * dst_row, kNaN);
  const Tensor l = Tensor::borrowed_strided(const_cast<float*>(lhs.data()), lhs.size(), 2, {1, 1, s.m, s.k},
                                            {1, 1, s.k * s.lhs_col, s.lhs_col});
  const Tensor r = Tensor::borrowed(const_cast<float*>(rhs.data()), rhs.size(), {s.k, s.n});
  Tensor d = Tensor::borrowed_strided(dst.data(), dst.size(), 2, {1, 1, s.m, s.n}, {1, 1, dst_row, 1});
  zubrik::tensor::ops::matmul_into(l, r, d);
  return dst;
}

TEST(Kernels, ProductsAtEveryLevelMatchTheSum) {
  std::mt19937 rng(5);
  for (const ProductShape& s : kProductShapes) {
    const std::string shape = std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n);
    SCOPED_TRACE(shape);
    const std::vector<float> lhs = random_values(s.m * s.k * s.lhs_col, rng);
    const std::vector<float> rhs = random_values(s.k * s.n, rng);
    for (kernels::Level level : runnable_levels()) {
      SCOPED_TRACE(level_name(level));
      LevelScope scope(level);
      const std::vector<float> dst = run_product(s, lhs, rhs);
      for (std::size_t i = 0; i < s.m; ++i) {
        EXPECT_TRUE(std::isnan(dst[i * (s.n + 1) + s.n])) << "row " << i << " written past its end";
        for (std::size_t j = 0; j < s.n; ++j) {
          double sum = 0.0;
          double magnitude = 0.0;
          for (std::size_t p = 0; p < s.k; ++p) {
            const double term = double{lhs[(i * s.k + p) * s.lhs_col]} * double{rhs[p * s.n + j]};
            sum += term;
            magnitude += std::abs(term);
          }
          const double got = dst[i * (s.n + 1) + j];
          ASSERT_LE(std::abs(got - sum), static_cast<double>(s.k) * 1.2e-7 * magnitude + 1e-30)
              << "element (" << i << ", " << j << ")";
        }
      }
    }
  }
}

// ---- depthwise convolution ----

struct DepthwiseCase {
  std::size_t channels, multiplier, height, width;
  Pair kernel, stride, padding, dilation;
};

const DepthwiseCase kDepthwiseCases[] = {
    // The network's shapes: 3x3 over three frames, 1x3 with stride 1 and 2, 1x1 scaling.
    {2, 64, 3, 96, {3, 3}, {1, 1}, {0, 1}, {1, 1}},
    {4, 1, 1, 32, {1, 3}, {1, 2}, {0, 1}, {1, 1}},
    {4, 1, 1, 96, {1, 3}, {1, 2}, {0, 1}, {1, 1}},
    {3, 1, 1, 33, {1, 3}, {1, 1}, {0, 1}, {1, 1}},
    {3, 2, 2, 17, {1, 1}, {1, 1}, {0, 0}, {1, 1}},
    // Padding wider than the kernel reach, odd widths, dilation, strided rows.
    {2, 1, 4, 41, {3, 3}, {2, 2}, {1, 2}, {1, 1}},
    {2, 3, 5, 70, {2, 5}, {1, 3}, {1, 4}, {2, 2}},
    {2, 2, 1, 5, {1, 3}, {1, 2}, {0, 3}, {1, 1}},
    {2, 1, 3, 50, {3, 1}, {1, 1}, {2, 0}, {1, 1}},
    // Output channels beyond a whole group of rows summed together, rows of several vectors.
    {5, 2, 2, 67, {2, 3}, {1, 2}, {1, 1}, {1, 1}},
    {3, 3, 2, 40, {1, 3}, {1, 1}, {0, 2}, {1, 2}},
};

// The sum the kernel must reproduce bit for bit: taps on padding skipped,
// ((0 + t0) + t1) + ... in kernel order, without fused multiply-add.
std::vector<float> depthwise_reference(const DepthwiseCase& c, const std::vector<float>& x,
                                       const std::vector<float>& w, std::size_t ho, std::size_t wo) {
  const std::size_t taps = c.kernel[0] * c.kernel[1];
  std::vector<float> y(c.channels * c.multiplier * ho * wo);
  for (std::size_t o = 0; o < c.channels * c.multiplier; ++o) {
    const std::size_t ch = o / c.multiplier;
    for (std::size_t oh = 0; oh < ho; ++oh) {
      for (std::size_t ow = 0; ow < wo; ++ow) {
        float acc = 0.0f;
        for (std::size_t i = 0; i < c.kernel[0]; ++i) {
          for (std::size_t j = 0; j < c.kernel[1]; ++j) {
            const long r = long(oh * c.stride[0] + i * c.dilation[0]) - long(c.padding[0]);
            const long q = long(ow * c.stride[1] + j * c.dilation[1]) - long(c.padding[1]);
            if (r < 0 || r >= long(c.height) || q < 0 || q >= long(c.width)) continue;
            acc = acc + x[(ch * c.height + std::size_t(r)) * c.width + std::size_t(q)] *
                            w[o * taps + i * c.kernel[1] + j];
          }
        }
        y[(o * ho + oh) * wo + ow] = acc;
      }
    }
  }
  return y;
}

TEST(Kernels, DepthwiseAtEveryLevelRepeatsTheOrderedSum) {
  std::mt19937 rng(9);
  for (const DepthwiseCase& c : kDepthwiseCases) {
    const std::size_t out = c.channels * c.multiplier;
    SCOPED_TRACE(std::to_string(c.channels) + "x" + std::to_string(c.height) + "x" + std::to_string(c.width) +
                 " kernel " + std::to_string(c.kernel[0]) + "x" + std::to_string(c.kernel[1]) + " stride " +
                 std::to_string(c.stride[1]));
    const std::size_t taps = c.kernel[0] * c.kernel[1];
    std::vector<float> w = random_values(out * taps, rng);
    Conv2dParams params;
    params.weight = Tensor::borrowed(w.data(), w.size(), {out, taps});
    const Conv2d conv(params, c.channels, out, c.channels, c.padding, c.dilation, c.stride, c.kernel);
    ASSERT_EQ(conv.mode, zubrik::layers::ConvMode::Depthwise);
    const std::vector<float> x = random_values(c.channels * c.height * c.width, rng);
    const std::size_t ho = zubrik::layers::conv_output_size(c.height, c.padding[0], c.kernel[0], c.dilation[0],
                                                            c.stride[0]);
    const std::size_t wo = zubrik::layers::conv_output_size(c.width, c.padding[1], c.kernel[1], c.dilation[1],
                                                            c.stride[1]);
    const std::vector<float> expected = depthwise_reference(c, x, w, ho, wo);
    for (kernels::Level level : runnable_levels()) {
      SCOPED_TRACE(level_name(level));
      LevelScope scope(level);
      auto arenas = conv_test::make_arenas();
      const Tensor y = conv.forward(*arenas, conv_test::heap_tensor(*arenas, x, {c.channels, c.height, c.width}));
      ASSERT_EQ(conv_test::shape_of(y), (std::vector<std::size_t>{out, ho, wo}));
      const std::vector<float> got = conv_test::values(y);
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)));
    }
  }
}

// ---- element-wise ----

TEST(Kernels, ElementwiseAtEveryLevelMatchesTheScalarRule) {
  std::mt19937 rng(3);
  for (const std::size_t n : {1, 7, 8, 15, 16, 17, 40, 97}) {
    SCOPED_TRACE(n);
    std::vector<float> x = random_values(n, rng);
    x[0] = kNaN;
    if (n > 2) x[2] = -0.0f;
    for (kernels::Level level : runnable_levels()) {
      SCOPED_TRACE(level_name(level));
      LevelScope scope(level);
      // One float past the end must stay untouched.
      std::vector<float> relu(x);
      relu.push_back(-5.0f);
      kernels::active().relu(relu.data(), n);
      std::vector<float> scaled(n + 1, -5.0f);
      kernels::active().scale_shift(x.data(), scaled.data(), n, 1.5f, -0.25f);
      // Sums with the values reversed, so lanes pair different elements; quotients by a divisor
      // whose reciprocal is inexact, so a product with it would differ in the last bit.
      std::vector<float> sums(x);
      sums.push_back(-5.0f);
      const std::vector<float> addend(x.rbegin(), x.rend());
      kernels::active().add(sums.data(), addend.data(), n);
      std::vector<float> quotients(n + 1, -5.0f);
      kernels::active().divide(x.data(), quotients.data(), n, 3.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const float expected_relu = x[i] > 0.0f ? x[i] : 0.0f;
        EXPECT_EQ(0, std::memcmp(&relu[i], &expected_relu, sizeof(float))) << i << ": " << relu[i];
        const float expected_sum = x[i] + addend[i];
        EXPECT_EQ(0, std::memcmp(&sums[i], &expected_sum, sizeof(float))) << i << ": " << sums[i];
        const float expected_quotient = x[i] / 3.0f;
        EXPECT_EQ(0, std::memcmp(&quotients[i], &expected_quotient, sizeof(float))) << i << ": " << quotients[i];
        const float expected_scaled = x[i] * 1.5f + -0.25f;
        if (std::isnan(expected_scaled)) {
          EXPECT_TRUE(std::isnan(scaled[i])) << i;
        } else {
          EXPECT_EQ(scaled[i], expected_scaled) << i;
        }
      }
      EXPECT_EQ(relu[n], -5.0f);
      EXPECT_EQ(scaled[n], -5.0f);
      EXPECT_EQ(sums[n], -5.0f);
      EXPECT_EQ(quotients[n], -5.0f);
    }
  }
}

TEST(Kernels, TransposeAtEveryLevelMovesEachElementOnce) {
  std::mt19937 rng(5);
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{8, 8}, {16, 24}, {19, 13}, {3, 30}, {30, 3}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    // Gaps between rows on both sides must stay untouched.
    const std::size_t src_stride = rows + 3;
    const std::size_t dst_stride = cols + 2;
    const std::vector<float> src = random_values(cols * src_stride, rng);
    for (kernels::Level level : runnable_levels()) {
      SCOPED_TRACE(level_name(level));
      LevelScope scope(level);
      std::vector<float> dst(rows * dst_stride, -7.0f);
      kernels::active().transpose(src.data(), src_stride, dst.data(), dst_stride, rows, cols);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < dst_stride; ++c) {
          const float expected = c < cols ? src[c * src_stride + r] : -7.0f;
          ASSERT_EQ(0, std::memcmp(&dst[r * dst_stride + c], &expected, sizeof(float))) << r << ", " << c;
        }
      }
    }
  }
}

TEST(Kernels, ForcingALevelSwitchesTheTable) {
  for (kernels::Level level : runnable_levels()) {
    LevelScope scope(level);
    const kernels::Table& expected =
        level == kernels::Level::Wide ? kernels::wide_table() : kernels::baseline_table();
    EXPECT_EQ(&kernels::active(), &expected) << level_name(level);
  }
  EXPECT_STRNE(kernels::baseline_table().name, kernels::wide_table().name);
  EXPECT_EQ(kernels::force_level(kernels::Level::Wide), kernels::wide_supported());
}

}  // namespace
