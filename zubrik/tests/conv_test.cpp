// Convolution, normalisation, linear layer, activations and the convolution
// blocks on hand-made cases: exact summation orders, edge cases, builder rules
// and arena discipline.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/conv2d_norm_act_pixelshuffle.hpp"
#include "zubrik/layers/activation.hpp"
#include "zubrik/layers/batch_norm_2d.hpp"
#include "zubrik/layers/conv2d/im2col.hpp"
#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/layers/linear.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tests/conv_test_support.hpp"

namespace {

using namespace zubrik;
using conv_test::make_arenas;
using conv_test::run_checked;
using conv_test::values;
using layers::ConvMode;
using layers::Pair;
using tensor::SLICE_END;
using tensor::Tensor;

using Shape = std::vector<std::size_t>;
// NaN compares unequal even to itself, so tests that expect it have to go through std::isnan
// instead of EXPECT_EQ.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Deterministic values in [-1, 1).
std::vector<float> pseudo_random(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The same n and seed
  // give the same values on each run, and nearby seeds such as seed and seed + 1 start from states
  // far apart.
  std::uint32_t s = seed * 2654435761u + 1;
  for (float& v : out) {
    s = s * 1664525u + 1013904223u;
    // The shift keeps 24 bits, which a float holds exactly. The largest value, 2^24 - 1, divided
    // by 2^23 and lowered by 1 gives 1 - 2^-23, so the upper bound 1 is never reached.
    v = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

// An empty shape gives 1, the element count of a scalar. The product is not checked for overflow,
// so keep the shapes small.
std::size_t product(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Weight and bias storage with a parameter record that borrows it; stays put.
struct ConvWeights {
  // The weight is a [rows, cols] matrix with one row per output channel. w must hold rows * cols
  // values.
  ConvWeights(std::vector<float> w, std::size_t rows, std::size_t cols, std::vector<float> b = {})
      : weight(std::move(w)), bias(std::move(b)) {
    // The pointer comes from the member vector, not from the moved-from argument, so the tensor
    // stays valid as long as this object lives and the vector is not resized.
    params.weight = Tensor::borrowed(weight.data(), weight.size(), {rows, cols});
    // An empty vector means no bias: params.bias then keeps its default state instead of becoming
    // a tensor of length zero.
    if (!bias.empty()) params.bias = Tensor::borrowed(bias.data(), bias.size(), {bias.size()});
  }
  // A copy would get its own vectors while its params still pointed into the source object.
  // Deleting the copy operations also suppresses the implicit moves, which is why the factory
  // below returns a unique_ptr.
  ConvWeights(const ConvWeights&) = delete;
  ConvWeights& operator=(const ConvWeights&) = delete;
  std::vector<float> weight;
  std::vector<float> bias;
  layers::Conv2dParams params;
};

// taps is the length of one weight row: input channels per group times kernel height times kernel
// width. The bias uses seed + 7, so it is not a repeat of the first weights.
std::unique_ptr<ConvWeights> random_conv_weights(std::size_t out, std::size_t taps, std::uint32_t seed,
                                                 bool with_bias = false) {
  return std::make_unique<ConvWeights>(pseudo_random(out * taps, seed), out, taps,
                                       with_bias ? pseudo_random(out, seed + 7) : std::vector<float>{});
}

// Owns the four per-channel vectors and lends them to params in the order gamma, beta, running
// mean, running variance. The lengths are not compared with each other, which lets a death test
// build a record whose variance is too short.
struct NormWeights {
  explicit NormWeights(std::vector<float> gamma, std::vector<float> beta, std::vector<float> mean,
                       std::vector<float> var)
      : data{std::move(gamma), std::move(beta), std::move(mean), std::move(var)} {
    auto borrow = [](std::vector<float>& v) { return Tensor::borrowed(v.data(), v.size(), {v.size()}); };
    params.weight = borrow(data[0]);
    params.bias = borrow(data[1]);
    params.running_mean = borrow(data[2]);
    params.running_var = borrow(data[3]);
  }
  // Copying is ruled out for the same reason as in ConvWeights: params points into data of this
  // very object.
  NormWeights(const NormWeights&) = delete;
  NormWeights& operator=(const NormWeights&) = delete;
  std::vector<float> data[4];
  layers::BatchNorm2dParams params;
};

std::unique_ptr<NormWeights> random_norm(std::size_t ch, std::uint32_t seed) {
  std::vector<float> gamma = pseudo_random(ch, seed);
  std::vector<float> var = pseudo_random(ch, seed + 3);
  // Adding 1.5 moves both vectors to roughly 0.5 to 2.5. The variance must be positive for the
  // square root, and a gamma away from zero keeps a channel from collapsing to a constant.
  for (float& v : gamma) v = v + 1.5f;
  for (float& v : var) v = v + 1.5f;
  return std::make_unique<NormWeights>(std::move(gamma), pseudo_random(ch, seed + 1), pseudo_random(ch, seed + 2),
                                       std::move(var));
}

// A plain copy of a result, independent of arena memory, so it can still be compared after the
// tensor is gone and further layers have run.
struct Output {
  Shape shape;
  std::vector<float> values;
};

// One checked layer call on a heap copy of the input; the result is released
// before returning, so the arenas are idle again.
Output run(arena::Arenas& arenas, const auto& layer, const std::vector<float>& input, const Shape& shape,
           conv_test::Stages stages = conv_test::Stages::Single) {
  // The lambda gives the input tensor away to forward, so the layer decides when its storage is
  // released. Tests of whole blocks pass Stages::Chain here, while single layers use the default.
  Tensor y = run_checked(
      arenas, input, shape, [&](Tensor x) { return layer.forward(arenas, std::move(x)); }, stages);
  // Both parts are copied out before y goes out of scope.
  return {conv_test::shape_of(y), values(y)};
}

// Copies count values starting at begin. Nothing checks the range, so begin + count must not
// exceed v.size().
std::vector<float> slice(const std::vector<float>& v, std::size_t begin, std::size_t count) {
  return {v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(begin + count)};
}

// ---------------------------------------------------------------- Conv2d

TEST(Conv2dDeathTest, RejectsInputsThatAreNotRank3Or4) {
  auto arenas = make_arenas();
  auto w = random_conv_weights(2, 2, 1);
  const layers::Conv2d conv(w->params, 2, 2, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1});
  std::vector<float> data(64, 1.0f);
  // EXPECT_DEATH runs the statement in a child process, so whatever the aborted call left in the
  // arenas does not reach this process, and the same arenas serve the next check.
  EXPECT_DEATH(conv.forward(*arenas, Tensor::borrowed(data.data(), 8, {2, 4})),
               "Conv2D only works for 3D and 4D inputs");
  // The extents and strides list four axes, so it is the argument 5 that takes this tensor outside
  // the accepted ranks.
  EXPECT_DEATH(conv.forward(*arenas, Tensor::borrowed_strided(data.data(), 64, 5, {2, 2, 2, 2}, {8, 4, 2, 1})),
               "Conv2D only works for 3D and 4D inputs");
}

// One convolution geometry. Pairs are ordered height (time) first, width (frequency) second.
// groups must divide cin, since the tests compute the weight row length as cin / groups times the
// kernel size.
struct ConvCase {
  const char* name;
  std::size_t cin, cout, groups;
  Pair kernel, stride, padding, dilation;
  std::size_t h, w;
};

// The cases reach different modes and also vary stride, dilation and channel multiplier. The last
// one, for example, pads 3 rows to 5 for a 2-tap kernel (4 output rows), and its 2 taps at
// dilation 2 span 3 of 6 columns (4 output columns).
const ConvCase kBatchCases[] = {
    {"standard 3x3", 3, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 3, 7},
    {"grouped 1x3", 4, 6, 2, {1, 3}, {1, 1}, {0, 1}, {1, 1}, 2, 6},
    {"depthwise 1x3", 3, 6, 3, {1, 3}, {1, 2}, {0, 1}, {1, 1}, 1, 9},
    {"depthwise 2x2", 2, 2, 2, {2, 2}, {1, 1}, {1, 0}, {1, 2}, 3, 6},
};

TEST(Conv2d, BatchOfTwoEqualsTwoSingleItemCalls) {
  auto arenas = make_arenas();
  for (const ConvCase& c : kBatchCases) {
    SCOPED_TRACE(c.name);
    // Division comes first in this expression: the grouped 1x3 case has 4 / 2 * 1 * 3 = 6 taps per
    // output channel, so its weight is [6, 6].
    auto w = random_conv_weights(c.cout, c.cin / c.groups * c.kernel[0] * c.kernel[1], 3, true);
    // The constructor takes padding, dilation, stride, kernel, which is not the order of the
    // fields in ConvCase. The four arguments share one type, so a swap would compile silently.
    const layers::Conv2d conv(w->params, c.cin, c.cout, c.groups, c.padding, c.dilation, c.stride, c.kernel);
    const std::size_t item = c.cin * c.h * c.w;
    const std::vector<float> x = pseudo_random(2 * item, 4);
    const Output batch = run(*arenas, conv, x, {2, c.cin, c.h, c.w});
    ASSERT_EQ(batch.shape.size(), 4u);
    EXPECT_EQ(batch.shape[0], 2u);
    EXPECT_EQ(batch.shape[1], c.cout);
    const std::size_t out_item = batch.values.size() / 2;
    for (std::size_t n = 0; n < 2; ++n) {
      // The single item is passed as a rank 3 tensor, so this also covers the input form without a
      // batch axis. Its output shape must be the batch shape with the first extent dropped.
      const Output single = run(*arenas, conv, slice(x, n * item, item), {c.cin, c.h, c.w});
      EXPECT_EQ(single.shape, Shape(batch.shape.begin() + 1, batch.shape.end()));
      // Exact equality is intended: a batch item has to go through the same float operations in
      // the same order as a lone item, not merely come close.
      EXPECT_EQ(slice(batch.values, n * out_item, out_item), single.values) << "item " << n;
    }
  }
}

// Column matrix of an explicit configuration, released before returning.
std::vector<float> columns(arena::Arenas& arenas, bool general, const std::vector<float>& x, const Shape& shape,
                           Pair kernel, Pair stride, Pair padding, std::size_t ho, std::size_t wo) {
  // The input lives on the heap arena and the column matrix on the stack arena, which is what
  // makes the two ownership checks below possible.
  Tensor in = conv_test::heap_tensor(arenas, x, shape);
  Tensor cols = general ? layers::im2col_general(arenas, std::move(in), kernel, stride, padding, {1, 1}, ho, wo)
                        : layers::im2col(arenas, std::move(in), kernel, stride, padding, {1, 1}, ho, wo);
  // EXPECT is used rather than ASSERT because ASSERT macros return without a value and do not
  // compile in a function that returns a vector.
  EXPECT_EQ(arenas.heap.used(), 0u);  // the input was consumed
  const std::vector<float> out = values(cols);
  // The values are already copied out, so the matrix can go. It has to be released before the
  // stack checks, which demand that no block and no byte remains in use.
  cols.release();
  EXPECT_EQ(arenas.stack.count(), 0u);
  EXPECT_EQ(arenas.stack.used(), 0u);
  return out;
}

TEST(Im2col, FastPathsEqualTheGeneralLoop) {
  struct Case {
    const char* name;
    Pair kernel, stride, padding;
  };
  const Case cases[] = {
      {"unit 1x1 copy", {1, 1}, {1, 1}, {0, 0}},
      {"1x1 stride [1, 2]", {1, 1}, {1, 2}, {0, 0}},
      {"1x3 frequency padding, stride 2", {1, 3}, {1, 2}, {0, 1}},
      {"1x3 row padding, row stride 2", {1, 3}, {2, 1}, {1, 1}},
  };
  auto arenas = make_arenas();
  const Shape shape{3, 4, 9};
  const std::vector<float> x = pseudo_random(product(shape), 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both implementations receive the output size from the caller. In the row padding case 4 rows
    // become 6, and a 1-tap kernel with stride 2 gives (6 - 1) / 2 + 1 = 3 rows, the first of
    // which lies wholly in the padding.
    const std::size_t ho = layers::conv_output_size(4, c.padding[0], c.kernel[0], 1, c.stride[0]);
    const std::size_t wo = layers::conv_output_size(9, c.padding[1], c.kernel[1], 1, c.stride[1]);
    EXPECT_EQ(columns(*arenas, false, x, shape, c.kernel, c.stride, c.padding, ho, wo),
              columns(*arenas, true, x, shape, c.kernel, c.stride, c.padding, ho, wo));
  }
}

TEST(Im2col, StridedPointwiseTakesEverySecondColumn) {
  auto arenas = make_arenas();
  const std::vector<float> x = pseudo_random(2 * 9, 12);
  // Nine columns with stride 2 leave (9 - 1) / 2 + 1 = 5 positions, namely columns 0, 2, 4, 6 and
  // 8. With a 1x1 kernel each channel is a single tap, so the matrix is [2, 5].
  const std::vector<float> cols = columns(*arenas, false, x, {2, 1, 9}, {1, 1}, {1, 2}, {0, 0}, 1, 5);
  ASSERT_EQ(cols.size(), 10u);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t p = 0; p < 5; ++p) EXPECT_EQ(cols[c * 5 + p], x[c * 9 + 2 * p]);
  }
}

// Depthwise outputs of channel 0 for input x and weight row `weight`; channel 1
// is all zeros.
std::vector<float> depthwise(const std::vector<float>& weight, Pair kernel, Pair padding, Pair stride,
                             const std::vector<float>& x, std::size_t h, std::size_t w) {
  auto arenas = make_arenas();
  // Two channels are used although only the first is of interest: with a single channel groups
  // would be 1 and the convolution would not be in depthwise mode. The second weight row is filled
  // with ones.
  std::vector<float> rows = weight;
  rows.insert(rows.end(), weight.size(), 1.0f);
  ConvWeights wt(rows, 2, weight.size());
  const layers::Conv2d conv(wt.params, 2, 2, 2, padding, {1, 1}, stride, kernel);
  // Confirms that the geometry selects the depthwise path. Without this check the summation tests
  // could pass while exercising other code.
  EXPECT_EQ(conv.mode, ConvMode::Depthwise);
  std::vector<float> input = x;
  // Growing the vector with zeros appends channel 1 after the h * w values of channel 0, matching
  // the [1, 2, h, w] layout.
  input.resize(2 * x.size(), 0.0f);
  const Output y = run(*arenas, conv, input, {1, 2, h, w});
  // Channels are stored one after the other, so the first half of the output is channel 0.
  return slice(y.values, 0, y.values.size() / 2);
}

TEST(Conv2d, Depthwise1x3SumsLeftToRight) {
  // Column 1 reads x1, x2, x3: ((0 + 1e8) + 1) - 1e8 is 0 in f32, any other order is 1.
  std::vector<float> x(32, 0.0f);
  // Neighbouring floats near 1e8 are 8 apart, so adding 1 to 1e8 is lost to rounding. Whether the
  // 1 survives therefore reveals if the large values had already cancelled when it was added.
  x[0] = 1.0f;
  x[1] = 1e8f;
  x[2] = 1.0f;
  x[3] = -1e8f;
  // Width 32 padded by 1 on both sides with stride 2 gives (34 - 3) / 2 + 1 = 16 outputs. Output i
  // starts at input column 2 * i - 1, so output 0 begins in the padding.
  const std::vector<float> y = depthwise({1.0f, 1.0f, 1.0f}, {1, 3}, {0, 1}, {1, 2}, x, 1, 32);
  ASSERT_EQ(y.size(), 16u);
  EXPECT_EQ(y[0], 1e8f);  // ((0 + 0 * w0) + 1 * w1) + 1e8 * w2: the left tap is padding
  EXPECT_EQ(y[1], 0.0f);
}

TEST(Conv2d, Depthwise3x3SumsRowMajorAndSkipsOutsideTaps) {
  // Centre output: taps (0,0) = 1e8, (0,2) = -1e8, (1,0) = 1. Row-major order gives 1,
  // column-major gives 0.
  std::vector<float> x(9, 0.0f);
  x[0] = 1e8f;
  x[2] = -1e8f;
  x[3] = 1.0f;
  std::vector<float> weight(9, 1.0f);
  const std::vector<float> y = depthwise(weight, {3, 3}, {1, 1}, {1, 1}, x, 3, 3);
  ASSERT_EQ(y.size(), 9u);
  EXPECT_EQ(y[4], 1.0f);
  // The corner output does not touch the taps outside the input: an infinite
  // weight there would turn 0 * inf into NaN.
  std::vector<float> inf_corner(9, 1.0f);
  inf_corner[0] = std::numeric_limits<float>::infinity();
  // Only the corner result is examined. Outputs 4, 5, 7 and 8 do have an input value under the
  // top-left tap, so they multiply by the infinite weight and are not expected to be finite.
  const std::vector<float> z = depthwise(inf_corner, {3, 3}, {1, 1}, {1, 1}, pseudo_random(9, 5), 3, 3);
  EXPECT_TRUE(std::isfinite(z[0]));
}

TEST(Conv2d, DepthwiseGeneralKernelSumsInTapOrder) {
  // A 2x2 kernel takes the per-channel column path: taps 1e8, 1, -1e8, 0 in order give 0.
  const std::vector<float> x{1e8f, 1.0f, -1e8f, 0.0f};
  // The kernel covers the whole 2x2 input, so there is one output. Adding the 1 after the two
  // large values had cancelled would give 1 instead of 0.
  const std::vector<float> y = depthwise({1.0f, 1.0f, 1.0f, 1.0f}, {2, 2}, {0, 0}, {1, 1}, x, 2, 2);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0], 0.0f);
}

TEST(Conv2d, Depthwise1x3RowsFromPaddingHoldOnlyTheBias) {
  auto arenas = make_arenas();
  ConvWeights w(pseudo_random(6, 21), 2, 3, {0.5f, -2.0f});
  // Row padding of 1 with a kernel one row high makes 2 + 2 = 4 output rows. Rows 0 and 3 see
  // padding alone. The width shrinks from 5 to 3 because the frequency axis is not padded.
  const layers::Conv2d conv(w.params, 2, 2, 2, {1, 0}, {1, 1}, {1, 1}, {1, 3});
  ASSERT_EQ(conv.mode, ConvMode::Depthwise);
  const Output y = run(*arenas, conv, pseudo_random(2 * 2 * 5, 22), {1, 2, 2, 5});
  ASSERT_EQ(y.shape, (Shape{1, 2, 4, 3}));
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t row : {std::size_t{0}, std::size_t{3}}) {
      // With no input under the taps the sum stays zero, and the bias must come through unchanged.
      // Leftover memory in those rows would show up here.
      for (std::size_t col = 0; col < 3; ++col) EXPECT_EQ(y.values[(c * 4 + row) * 3 + col], w.bias[c]);
    }
  }
}

TEST(Conv2d, OutputChannelsDependOnlyOnTheirGroup) {
  struct Case {
    const char* name;
    std::size_t cin, cout, groups;
    Pair kernel, padding;
    ConvMode mode;
    std::size_t perturbed;        // input channel that changes
    std::size_t first_dependent;  // output channels [first, last) follow it
    std::size_t last_dependent;
  };
  // The dependent range is the group of the perturbed channel. With 128 inputs in 2 groups,
  // channel 100 falls in group 100 / 64 = 1, and with 10 outputs that group owns channels 5 to 9.
  // In the depthwise case group 1 owns outputs 64 to 127.
  const Case cases[] = {
      {"depthwise 3x3, multiplier 64", 2, 128, 2, {3, 3}, {1, 1}, ConvMode::Depthwise, 1, 64, 128},
      {"grouped 1x1, 2 groups", 128, 10, 2, {1, 1}, {0, 0}, ConvMode::Grouped, 100, 5, 10},
  };
  auto arenas = make_arenas();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = random_conv_weights(c.cout, c.cin / c.groups * c.kernel[0] * c.kernel[1], 31);
    const layers::Conv2d conv(w->params, c.cin, c.cout, c.groups, c.padding, {1, 1}, {1, 1}, c.kernel);
    ASSERT_EQ(conv.mode, c.mode);
    const Shape shape{1, c.cin, 3, 8};
    std::vector<float> x = pseudo_random(product(shape), 32);
    const Output before = run(*arenas, conv, x, shape);
    // 24 is the plane size 3 * 8, so this shifts exactly one input channel and leaves its
    // neighbours untouched.
    for (std::size_t i = 0; i < 24; ++i) x[c.perturbed * 24 + i] += 1.0f;
    const Output after = run(*arenas, conv, x, shape);
    const std::size_t plane = before.values.size() / c.cout;
    for (std::size_t o = 0; o < c.cout; ++o) {
      const bool dependent = o >= c.first_dependent && o < c.last_dependent;
      // Works in both directions: a plane inside the range must change, and a plane outside it
      // must stay identical to the last bit.
      EXPECT_EQ(slice(before.values, o * plane, plane) != slice(after.values, o * plane, plane), dependent)
          << "output channel " << o;
    }
  }
}

TEST(Conv2d, ShortBiasAddsToLeadingChannelsOnly) {
  auto arenas = make_arenas();
  const std::vector<float> weight = pseudo_random(16, 41);
  // Both layers share the same weight values and differ only in the bias, which holds 2 entries
  // for 4 output channels.
  ConvWeights plain(weight, 4, 4);
  ConvWeights biased(weight, 4, 4, {0.25f, -3.0f});
  const layers::Conv2d a(plain.params, 4, 4, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1});
  const layers::Conv2d b(biased.params, 4, 4, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1});
  const std::vector<float> x = pseudo_random(4 * 6, 42);
  const Output ya = run(*arenas, a, x, {1, 4, 1, 6});
  const Output yb = run(*arenas, b, x, {1, 4, 1, 6});
  for (std::size_t o = 0; o < 4; ++o) {
    for (std::size_t p = 0; p < 6; ++p) {
      // The exact comparison requires the bias to be added to the finished sum. Starting the
      // accumulation from the bias would round differently and could miss by the last bit.
      const float expected = o < 2 ? biased.bias[o] + ya.values[o * 6 + p] : ya.values[o * 6 + p];
      EXPECT_EQ(yb.values[o * 6 + p], expected) << o << "," << p;
    }
  }
}

TEST(Conv2dDeathTest, BuilderAndForwardRejectImpossibleGeometry) {
  // The weight is [4, 9], which fits 1 input channel and a 3x3 kernel. The checks below each
  // change one part of that valid configuration.
  auto w = random_conv_weights(4, 9, 51);
  EXPECT_DEATH(layers::Conv2d(w->params, 1, 4, 1, {0, 0}, {1, 1}, {1, 0}, {3, 3}), "Conv2d stride must be at least 1");
  EXPECT_DEATH(layers::Conv2d(w->params, 1, 4, 1, {0, 0}, {0, 1}, {1, 1}, {3, 3}),
               "Conv2d dilation must be at least 1");
  // Two input channels need 2 * 9 = 18 taps while the weight has 9. The brackets are escaped
  // because the expected message is a regular expression.
  EXPECT_DEATH(layers::Conv2d(w->params, 2, 4, 1, {0, 0}, {1, 1}, {1, 1}, {3, 3}), "Conv2d weight must be \\[4, 18\\]");
  EXPECT_DEATH(layers::Conv2d(w->params, 3, 4, 2, {0, 0}, {1, 1}, {1, 1}, {3, 3}), "Conv2d groups 2 must divide");
  // (2^60 + 1) x 0xD000000000000003 is 3 modulo 2^64: a kernel a model can name that would
  // otherwise pass for the three taps of a [1, 3] weight.
  auto w3 = random_conv_weights(1, 3, 52);
  // Multiplied out, the middle terms are 3 * 2^60 + 13 * 2^60 = 2^64, which vanishes in 64 bits
  // along with the larger term and leaves 3. The tap count must therefore be checked for overflow
  // before it is compared with the weight.
  EXPECT_DEATH(layers::Conv2d(w3->params, 1, 1, 1, {0, 0}, {1, 1}, {1, 1}, {(std::size_t{1} << 60) + 1,
                                                                              0xD000000000000003u}),
               "has too many taps");
  auto arenas = make_arenas();
  // This configuration is valid, so the two remaining checks get past the constructor and fail in
  // forward on the input's shape.
  const layers::Conv2d conv(w->params, 1, 4, 1, {0, 0}, {1, 1}, {1, 1}, {3, 3});
  std::vector<float> x(2 * 5, 1.0f);
  // The input has 2 rows, no padding and a kernel 3 rows high. In unsigned arithmetic 2 - 3 would
  // wrap to a huge output size, so the extent has to be compared before subtracting.
  EXPECT_DEATH(conv.forward(*arenas, Tensor::borrowed(x.data(), x.size(), {1, 2, 5})),
               "Conv2d kernel extent 3 exceeds the padded input extent 2");
  std::vector<float> two_channels(2 * 3 * 5, 1.0f);
  EXPECT_DEATH(conv.forward(*arenas, Tensor::borrowed(two_channels.data(), two_channels.size(), {2, 3, 5})),
               "Conv2d expects 1 input channels, got 2");
}

// ---------------------------------------------------------------- BatchNorm2d

TEST(BatchNorm2d, HandExampleFollowsTheStatedOrder) {
  auto arenas = make_arenas();
  // One channel with gamma 2, beta 1, mean 0.5 and variance 0.25. Without epsilon the scale would
  // be 2 / 0.5 = 4 and 1.5 would map to 5, so epsilon accounts for the small shortfall in the
  // expected 4.99992.
  NormWeights p({2.0f}, {1.0f}, {0.5f}, {0.25f});
  const layers::BatchNorm2d norm(p.params, 1);
  const std::vector<float> x{1.5f, -0.75f, 3.0e3f, 1.0e-3f, 0.3f, 7.1f};
  const Output y = run(*arenas, norm, x, {1, 1, 2, 3});
  // This literal anchors the result independently. The loop below repeats the formula in code and
  // would not notice a mistake shared by both sides.
  EXPECT_NEAR(y.values[0], 4.99992f, 1e-5f);
  // s = (1 / sqrt(var + eps)) * gamma, shift = beta - mean * s, y = x * s + shift.
  const float s = (1.0f / std::sqrt(0.25f + layers::BATCH_NORM_EPSILON)) * 2.0f;
  const float shift = 1.0f - 0.5f * s;
  EXPECT_NEAR(s, 3.99992f, 1e-5f);
  EXPECT_NEAR(shift, -0.99996f, 1e-5f);
  bool order_matters = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Compared exactly: scale and shift are computed once in float and then applied, and any
    // regrouping of the terms may change the last bit.
    EXPECT_EQ(y.values[i], x[i] * s + shift) << i;
    // Records whether some input gives a different float under the textbook grouping. If none did,
    // the exact comparison above could not tell the two formulas apart.
    order_matters |= (x[i] - 0.5f) * s + 1.0f != x[i] * s + shift;
  }
  EXPECT_TRUE(order_matters) << "the inputs should tell the stated order from (x - mean) * s + beta";
}

TEST(BatchNorm2d, StridedInputGivesTheContiguousResult) {
  auto arenas = make_arenas();
  auto p = random_norm(3, 61);
  const layers::BatchNorm2d norm(p->params, 3);
  const std::vector<float> x = pseudo_random(2 * 4 * 3 * 5, 62);  // stored [2, 4, 3, 5]
  Tensor strided = run_checked(*arenas, x, Shape{2, 4, 3, 5}, [&](Tensor in) {
    // Stored axes 1 and 2 trade places without moving data, so the channel axis now steps by 5 and
    // the height axis by 15.
    in.permute_view({0, 2, 1, 3});  // [2, 3, 4, 5] with strides [60, 5, 15, 1]
    EXPECT_FALSE(in.is_contiguous());
    return norm.forward(*arenas, std::move(in));
  });
  const Shape got_shape = conv_test::shape_of(strided);
  const std::vector<float> got = values(strided);
  // Released before the reference run, which uses the same arenas and should find them idle.
  strided.release();
  std::vector<float> copy(x.size());
  for (std::size_t n = 0; n < 2; ++n) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t h = 0; h < 4; ++h) {
        // Gathers the permuted view into a packed array. For n = 0, c = 1, h = 2, w = 0 the target
        // is (1 * 4 + 2) * 5 = 30 and the source is (2 * 3 + 1) * 5 = 35, equal to 1 * 5 + 2 * 15
        // by the view's strides.
        for (std::size_t w = 0; w < 5; ++w) copy[((n * 3 + c) * 4 + h) * 5 + w] = x[((n * 4 + h) * 3 + c) * 5 + w];
      }
    }
  }
  const Output expected = run(*arenas, norm, copy, {2, 3, 4, 5});
  EXPECT_EQ(got_shape, expected.shape);
  EXPECT_EQ(got, expected.values);
}

TEST(BatchNorm2dDeathTest, RejectsRank3InputAndShortStatistics) {
  auto arenas = make_arenas();
  auto p = random_norm(3, 63);
  const layers::BatchNorm2d norm(p->params, 3);
  std::vector<float> x(3 * 4, 1.0f);
  EXPECT_DEATH(norm.forward(*arenas, Tensor::borrowed(x.data(), x.size(), {3, 2, 2})),
               "BatchNorm2d expects a 4D input, got rank 3");
  // Three channels but two variances. Construction accepts this, and the failure comes in forward
  // when channel 2 asks for its variance.
  NormWeights short_var({1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f});
  const layers::BatchNorm2d broken(short_var.params, 3);
  EXPECT_DEATH(broken.forward(*arenas, Tensor::borrowed(x.data(), x.size(), {1, 3, 2, 2})),
               "BatchNorm2d running_var holds 2 values, channel 2 requested");
}

// ---------------------------------------------------------------- LinearLayer

struct LinearWeights {
  // The weight is stored as [in, out], so element (k, j) links input feature k to output j. This
  // is the transpose of the convolution weights, where rows are outputs.
  LinearWeights(std::size_t in, std::size_t out, std::uint32_t seed, std::vector<float> b = {})
      : weight(pseudo_random(in * out, seed)), bias(std::move(b)) {
    w = Tensor::borrowed(weight.data(), weight.size(), {in, out});
    if (!bias.empty()) bias_tensor = Tensor::borrowed(bias.data(), bias.size(), {bias.size()});
    // The layer keeps pointers to the tensors w and bias_tensor of this object, and a null pointer
    // means no bias. A copied object would hold a layer pointing at the original, hence the
    // deleted copy operations.
    layer = layers::LinearLayer{&w, in, out, bias.empty() ? nullptr : &bias_tensor};
  }
  LinearWeights(const LinearWeights&) = delete;
  LinearWeights& operator=(const LinearWeights&) = delete;
  std::vector<float> weight;
  std::vector<float> bias;
  Tensor w;
  Tensor bias_tensor;
  layers::LinearLayer layer;
};

TEST(LinearLayer, FlattensLeadingAxesIntoOneProduct) {
  auto arenas = make_arenas();
  LinearWeights lin(768, 128, 71);
  // Three rows of 768 features. The leading axes [1, 3] are treated as 3 rows of one matrix
  // product and reappear in the output shape.
  const std::vector<float> x = pseudo_random(3 * 768, 72);
  const Output y = run(*arenas, lin.layer, x, {1, 3, 768});
  ASSERT_EQ(y.shape, (Shape{1, 3, 128}));
  double worst = 0.0;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 128; ++j) {
      double expected = 0.0;
      // The reference is summed in double, so its own rounding is negligible next to the float
      // error being measured. Weight index k * 128 + j follows the [in, out] layout.
      for (std::size_t k = 0; k < 768; ++k) expected += double{x[r * 768 + k]} * double{lin.weight[k * 128 + j]};
      worst = std::max(worst, std::fabs(expected - double{y.values[r * 128 + j]}));
    }
  }
  EXPECT_LT(worst, 1e-4);  // sums of 768 products of magnitude below 1
}

TEST(LinearLayer, StridedInputGivesTheContiguousResult) {
  auto arenas = make_arenas();
  LinearWeights lin(16, 5, 73);
  const std::vector<float> stored = pseudo_random(2 * 3 * 20, 74);  // [2, 3, 20], columns 2..17 used
  Tensor strided = run_checked(
      *arenas, stored, Shape{2, 3, 20},
      [&](Tensor in) {
        // The slice keeps 16 of 20 columns, so consecutive rows are 20 values apart rather than 16
        // and the view cannot be read as one packed matrix.
        Tensor view = in.slice_view({{0, SLICE_END}, {0, SLICE_END}, {2, 18}});
        EXPECT_FALSE(view.is_contiguous());
        Tensor y = lin.layer.forward(*arenas, std::move(view));
        // The view reads the storage of in, so in must stay alive until forward has finished and
        // is released afterwards.
        in.release();
        return y;
      },
      conv_test::Stages::Chain);
  const std::vector<float> got = values(strided);
  EXPECT_EQ(conv_test::shape_of(strided), (Shape{2, 3, 5}));
  strided.release();
  std::vector<float> packed;
  for (std::size_t r = 0; r < 6; ++r) {
    // Row r starts at r * 20 + 2. Row 1, for example, takes values 22 to 37. The two leading axes
    // give 2 * 3 = 6 rows.
    const std::vector<float> row = slice(stored, r * 20 + 2, 16);
    packed.insert(packed.end(), row.begin(), row.end());
  }
  EXPECT_EQ(got, run(*arenas, lin.layer, packed, {2, 3, 16}).values);
}

TEST(LinearLayer, BiasIsAddedToEveryRow) {
  auto arenas = make_arenas();
  LinearWeights plain(8, 3, 75);
  // The same seed gives the same weights as plain, so the two outputs can differ only through the
  // bias.
  LinearWeights biased(8, 3, 75, {0.5f, -1.25f, 4.0f});
  const std::vector<float> x = pseudo_random(4 * 8, 76);
  const Output a = run(*arenas, plain.layer, x, {4, 8});
  const Output b = run(*arenas, biased.layer, x, {4, 8});
  ASSERT_EQ(b.shape, (Shape{4, 3}));
  for (std::size_t r = 0; r < 4; ++r) {
    // One bias value belongs to each output feature and is added once to the finished product, so
    // the comparison can be exact.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(b.values[r * 3 + k], biased.bias[k] + a.values[r * 3 + k]);
  }
}

TEST(LinearLayerDeathTest, RejectsEmptyBiasAndMismatchedFeatures) {
  auto arenas = make_arenas();
  LinearWeights lin(4, 2, 77);
  // The vector holds one element so that data() is a real address; the tensor built on it still
  // has length 0.
  std::vector<float> nothing(1, 0.0f);
  const Tensor empty_bias = Tensor::borrowed(nothing.data(), 0, {0});
  // A non-null pointer to an empty tensor is not the same as no bias. The layer tries to apply it
  // and stops on the zero chunk size.
  const layers::LinearLayer broken{&lin.w, 4, 2, &empty_bias};
  std::vector<float> x(12, 1.0f);
  EXPECT_DEATH(broken.forward(*arenas, Tensor::borrowed(x.data(), 8, {2, 4})), "chunk size must be non-zero");
  EXPECT_DEATH(lin.layer.forward(*arenas, Tensor::borrowed(x.data(), 12, {1, 2, 6})),
               "LinearLayer expects 4 input features, got 6");
}

// ---------------------------------------------------------------- activations

TEST(Activation, ElementValues) {
  struct Case {
    layers::Activation kind;
    float x;
    float expected;  // NaN: expect NaN
  };
  using A = layers::Activation;
  // ReLU maps NaN to 0, while the other kinds pass NaN through. At 88.8 the float exponential
  // already overflows to infinity, so a plain ratio of exponentials would become inf / inf, yet
  // tanh must still return exactly 1 or -1 there.
  const Case cases[] = {
      {A::ReLU, -0.5f, 0.0f},      {A::ReLU, 2.0f, 2.0f},      {A::ReLU, NaN, 0.0f},   {A::Sigmoid, 0.0f, 0.5f},
      {A::Sigmoid, -100.0f, 0.0f}, {A::Sigmoid, 100.0f, 1.0f}, {A::Sigmoid, NaN, NaN}, {A::Tanh, 0.0f, 0.0f},
      {A::Tanh, 100.0f, 1.0f},     {A::Tanh, -100.0f, -1.0f},  {A::Tanh, 88.8f, 1.0f}, {A::Tanh, -88.8f, -1.0f},
      {A::Tanh, NaN, NaN},         {A::Linear, -3.5f, -3.5f},  {A::Linear, NaN, NaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(layers::activation_name(c.kind)) + " of " + std::to_string(c.x));
    float v = c.x;
    // The tensor borrows the local variable, so the in-place activation writes its result straight
    // into v.
    Tensor t = Tensor::borrowed(&v, 1, {1});
    layers::apply_activation(c.kind, t);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(v)) << v;
    } else {
      EXPECT_EQ(v, c.expected);
    }
  }
  // Away from saturation tanh agrees with the library function to a few ulp.
  for (float x : {-3.0f, -0.7f, 0.01f, 0.5f, 2.0f, 9.0f}) {
    float v = x;
    Tensor t = Tensor::borrowed(&v, 1, {1});
    layers::tanh_in_place(t);
    // The bound is absolute: about seven float steps just below 1, and looser in relative terms
    // for small results such as tanh(0.01).
    EXPECT_NEAR(v, std::tanh(x), 4e-7f) << x;
  }
}

TEST(Activation, StridedTensorChangesOnlyItsView) {
  std::vector<float> data{-1.0f, 0.0f, 1.0f, 2.0f, -2.0f, 3.0f, 0.5f, 4.0f};  // [2, 4]
  Tensor all = Tensor::borrowed(data.data(), data.size(), {2, 4});
  Tensor view = all.slice_view({{0, 2}, {1, 3}});  // columns 1 and 2
  ASSERT_FALSE(view.is_contiguous());
  layers::sigmoid_in_place(view);
  // A separate copy of the inputs is needed because the sigmoid overwrites data through the view.
  const std::vector<float> before{-1.0f, 0.0f, 1.0f, 2.0f, -2.0f, 3.0f, 0.5f, 4.0f};
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t col = i % 4;
    if (col == 1 || col == 2) {
      // The expected value uses the same expression form so that it can match exactly. Elements
      // outside columns 1 and 2 must keep their original bits, which shows that the strides are
      // respected.
      EXPECT_EQ(data[i], 1.0f / (std::exp(-before[i]) + 1.0f)) << i;
    } else {
      EXPECT_EQ(data[i], before[i]) << i;
    }
  }
}

// ---------------------------------------------------------------- Conv2dNormAct

// Zero weights of the right shapes for a block configuration.
struct BlockWeights {
  BlockWeights(const custom_layers::Conv2dNormActConfig& c, bool with_pointwise, bool with_norm) {
    // Separable blocks use the greatest common divisor as group count. For 128 to 10 channels that
    // is 2, so a 1x1 kernel has 128 / 2 = 64 taps per output.
    const std::size_t groups = c.separable ? std::gcd(c.in_channels, c.out_channels) : 1;
    conv = std::make_unique<ConvWeights>(
        pseudo_random(c.out_channels * c.in_channels / groups * c.kernel_t * c.kernel_f, 81), c.out_channels,
        c.in_channels / groups * c.kernel_t * c.kernel_f);
    // The parameter record holds views. The storage belongs to conv, pointwise and norm, so this
    // object must outlive any use of those views. The values are pseudo-random.
    params.conv.weight = conv->params.weight.view();
    if (with_pointwise) {
      // The pointwise stage maps the output channels onto themselves with a 1x1 kernel, so its
      // weight is [out, out].
      pointwise = random_conv_weights(c.out_channels, c.out_channels, 82);
      params.pointwise.emplace();
      params.pointwise->weight = pointwise->params.weight.view();
    }
    if (with_norm) {
      norm = random_norm(c.out_channels, 83);
      params.norm.emplace();
      params.norm->weight = norm->params.weight.view();
      params.norm->bias = norm->params.bias.view();
      params.norm->running_mean = norm->params.running_mean.view();
      params.norm->running_var = norm->params.running_var.view();
    }
  }
  std::unique_ptr<ConvWeights> conv;
  std::unique_ptr<ConvWeights> pointwise;
  std::unique_ptr<NormWeights> norm;
  custom_layers::Conv2dNormActParams params;
};

// Sets the geometry with both kinds of padding switched on. Lookahead, dilation and activation
// keep the defaults of the configuration unless a test changes them.
custom_layers::Conv2dNormActConfig block_config(std::size_t kt, std::size_t kf, std::size_t in, std::size_t out,
                                                bool separable) {
  custom_layers::Conv2dNormActConfig c;
  c.kernel_t = kt;
  c.kernel_f = kf;
  c.in_channels = in;
  c.out_channels = out;
  c.fpad = true;
  c.time_pad = true;
  c.separable = separable;
  return c;
}

TEST(Conv2dNormAct, GroupsAndPointwiseFollowTheSeparableRule) {
  struct Case {
    const char* name;
    std::size_t kt, kf, in, out;
    bool separable;
    std::size_t groups;
    ConvMode mode;
    bool pointwise;
  };
  // In these cases a pointwise stage appears only when there is more than one group and the kernel
  // has more than one tap. 128 to 1 gives a divisor of 1, so the separable request ends up as a
  // standard convolution.
  const Case cases[] = {
      {"separable 1x1 128->128", 1, 1, 128, 128, true, 128, ConvMode::Depthwise, false},
      {"separable 1x1 128->10", 1, 1, 128, 10, true, 2, ConvMode::Grouped, false},
      {"separable 1x3 128->128", 1, 3, 128, 128, true, 128, ConvMode::Depthwise, true},
      {"separable 3x3 2->128", 3, 3, 2, 128, true, 2, ConvMode::Depthwise, true},
      {"separable 1x3 128->1", 1, 3, 128, 1, true, 1, ConvMode::Standard, false},
      {"plain 1x3 128->128", 1, 3, 128, 128, false, 1, ConvMode::Standard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointwise weights are offered every time: only a needed stage may use them.
    BlockWeights w(block_config(c.kt, c.kf, c.in, c.out, c.separable), true, true);
    const custom_layers::Conv2dNormAct block(block_config(c.kt, c.kf, c.in, c.out, c.separable), w.params);
    EXPECT_EQ(block.conv.groups, c.groups);
    EXPECT_EQ(block.conv.mode, c.mode);
    EXPECT_EQ(!block.pointwise.is_empty(), c.pointwise);
    if (c.pointwise) {
      EXPECT_EQ(block.pointwise.mode, ConvMode::Standard);
      EXPECT_EQ(block.pointwise.in_channels, c.out);
      EXPECT_EQ(block.pointwise.kernel, (Pair{1, 1}));
    }
    EXPECT_TRUE(block.norm.is_present());
    EXPECT_EQ(block.norm.num_features, c.out);
  }
}

TEST(Conv2dNormAct, TimePaddingAndFrequencyPadding) {
  struct Case {
    const char* name;
    bool time_pad, fpad;
    std::size_t kt, kf, lookahead, dilation;
    std::optional<custom_layers::Padding4> padding;
    std::size_t padding_w;
  };
  // Time padding puts kernel_t - 1 - lookahead rows on top and lookahead rows at the bottom: 3 - 1
  // - 1 = 1 and 1 in the second case, 2 and 0 in the third. It is absent when one frame needs no
  // context. Three taps at dilation 2 span 5 columns, so 2 columns per side keep the width.
  const Case cases[] = {
      {"kernel_t 1, lookahead 0", true, true, 1, 3, 0, 1, std::nullopt, 1},
      {"kernel_t 3, lookahead 1", true, true, 3, 3, 1, 2, custom_layers::Padding4{0, 0, 1, 1}, 2},
      {"kernel_t 3, lookahead 0", true, false, 3, 3, 0, 1, custom_layers::Padding4{0, 0, 2, 0}, 0},
      {"kernel_t 2, lookahead 1", true, true, 2, 1, 1, 1, custom_layers::Padding4{0, 0, 0, 1}, 0},
      {"time padding off", false, true, 3, 3, 1, 1, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = block_config(c.kt, c.kf, 2, 2, false);
    config.time_pad = c.time_pad;
    config.fpad = c.fpad;
    config.lookahead = c.lookahead;
    config.dilation = c.dilation;
    BlockWeights w(config, false, false);
    const custom_layers::Conv2dNormAct block(config, w.params);
    EXPECT_EQ(block.padding, c.padding);
    // The convolution itself never pads time in these cases, since its symmetric padding could not
    // express different top and bottom amounts. Frequency padding is symmetric and stays with the
    // convolution. Dilation applies to frequency alone.
    EXPECT_EQ(block.conv.padding, (Pair{0, c.padding_w}));
    EXPECT_EQ(block.conv.dilation, (Pair{1, c.dilation}));
  }
}

TEST(Conv2dNormAct, CausalPaddingKeepsTheFrameCount) {
  auto arenas = make_arenas();
  auto config = block_config(3, 3, 4, 4, true);
  // With kernel_t 3 and lookahead 1, one row is added at each end: 5 frames become 7, and the
  // kernel brings them back to 5. The 6 columns are kept by the frequency padding.
  config.lookahead = 1;
  BlockWeights w(config, true, true);
  const custom_layers::Conv2dNormAct block(config, w.params);
  const Tensor out = run_checked(
      *arenas, pseudo_random(4 * 5 * 6, 84), Shape{1, 4, 5, 6},
      [&](Tensor x) { return block.forward(*arenas, std::move(x)); }, conv_test::Stages::Chain);
  EXPECT_EQ(conv_test::shape_of(out), (Shape{1, 4, 5, 6}));
}

TEST(Conv2dNormAct, LinearBlockIsTheNormalisedConvolutionAndSigmoidStaysInRange) {
  auto arenas = make_arenas();
  auto config = block_config(1, 3, 4, 3, false);
  BlockWeights w(config, false, true);
  const Shape shape{1, 4, 2, 7};
  const std::vector<float> x = pseudo_random(product(shape), 85);

  config.activation = layers::Activation::Linear;
  const custom_layers::Conv2dNormAct linear(config, w.params);
  const Output got = run(*arenas, linear, x, shape, conv_test::Stages::Chain);
  // The block's own convolution and normalisation are run separately. With kernel_t 1 and no
  // separable split there is neither time padding nor a pointwise stage, so these two steps are
  // the whole linear block.
  const Output conv = run(*arenas, linear.conv, x, shape);
  const Output expected = run(*arenas, linear.norm, conv.values, conv.shape);
  EXPECT_EQ(got.values, expected.values);

  config.activation = layers::Activation::Sigmoid;
  const custom_layers::Conv2dNormAct sigmoid(config, w.params);
  std::vector<float> big = x;
  for (float& v : big) v *= 200.0f;  // saturates both ends
  const Output s = run(*arenas, sigmoid, big, shape, conv_test::Stages::Chain);
  for (float v : s.values) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(Conv2dNormActDeathTest, RejectsMissingPointwiseAndNegativeTopPadding) {
  const auto config = block_config(1, 3, 8, 8, true);
  // Eight channels to eight with a 1x3 kernel gives 8 groups, so the block needs pointwise weights
  // and has to refuse parameters without them.
  BlockWeights w(config, false, true);
  EXPECT_DEATH(custom_layers::Conv2dNormAct(config, w.params),
               "Conv2dNormAct is configured with a separable layer but no weights were provided");
  auto lookahead = block_config(2, 3, 2, 2, false);
  // The top padding would be 2 - 1 - 2 = -1, which wraps in unsigned arithmetic, so the builder
  // must reject the lookahead first.
  lookahead.lookahead = 2;
  BlockWeights v(lookahead, false, false);
  EXPECT_DEATH(custom_layers::Conv2dNormAct(lookahead, v.params),
               "Conv2dNormAct time padding needs a lookahead below kernel_t, got 2 for 2");
}

// ---------------------------------------------------------------- pixel shuffle

struct ShuffleWeights {
  ShuffleWeights(Pair kernel, std::size_t ch, bool with_pointwise) {
    // With as many groups as channels, each weight row covers one input channel and has kernel
    // height times kernel width taps.
    conv = random_conv_weights(ch, kernel[0] * kernel[1], 91);
    params.conv.weight = conv->params.weight.view();
    if (with_pointwise) {
      // A positive bias keeps most values alive through ReLU.
      pointwise =
          std::make_unique<ConvWeights>(pseudo_random(2 * ch * ch, 92), 2 * ch, ch, std::vector<float>(2 * ch, 3.0f));
      params.pointwise.emplace();
      params.pointwise->weight = pointwise->params.weight.view();
      // The bias can be dereferenced because the vector above holds 2 * ch values and is therefore
      // not empty.
      params.pointwise->bias = pointwise->params.bias->view();
    }
    // The pointwise stage doubles the channels, so the normalisation works on 2 * ch of them. The
    // shuffle later folds them back to ch.
    norm = random_norm(2 * ch, 93);
    params.norm.weight = norm->params.weight.view();
    params.norm.bias = norm->params.bias.view();
    params.norm.running_mean = norm->params.running_mean.view();
    params.norm.running_var = norm->params.running_var.view();
  }
  std::unique_ptr<ConvWeights> conv;
  std::unique_ptr<ConvWeights> pointwise;
  std::unique_ptr<NormWeights> norm;
  custom_layers::Conv2dNormActPixelShuffleParams params;
};

TEST(PixelShuffle, BuilderFollowsTheNetworkKernel) {
  struct Case {
    Pair kernel;
    std::size_t ch;
    custom_layers::Padding4 padding;
    ConvMode mode;
  };
  // Padding lists the two frequency sides, then top and bottom of the time axis. A [3, 5] kernel
  // gets 5 / 2 = 2 columns per side and 3 - 1 = 2 rows on top, with none below. One channel means
  // one group, hence the standard mode.
  const Case cases[] = {
      {{1, 3}, 4, {1, 1, 0, 0}, ConvMode::Depthwise},
      {{2, 3}, 4, {1, 1, 1, 0}, ConvMode::Depthwise},
      {{3, 5}, 1, {2, 2, 2, 0}, ConvMode::Standard},
  };
  for (const Case& c : cases) {
    ShuffleWeights w(c.kernel, c.ch, true);
    const custom_layers::Conv2dNormActPixelShuffle block(c.kernel, c.ch, true, w.params);
    EXPECT_EQ(block.padding, c.padding);
    EXPECT_EQ(block.conv.mode, c.mode);
    EXPECT_EQ(block.conv.groups, c.ch);
    // Here the block's explicit padding covers both axes, so any padding in the convolution would
    // be applied a second time.
    EXPECT_EQ(block.conv.padding, (Pair{0, 0}));
    EXPECT_EQ(block.pointwise.mode, ConvMode::Standard);
    EXPECT_EQ(block.pointwise.out_channels, 2 * c.ch);
    EXPECT_EQ(block.norm.num_features, 2 * c.ch);
    EXPECT_EQ(block.upscale, custom_layers::PIXEL_SHUFFLE_FACTOR);
    EXPECT_EQ(block.out_channels, c.ch);
  }
}

TEST(PixelShuffle, ChannelBlocksFillAlternateFrequencyColumns) {
  auto arenas = make_arenas();
  ShuffleWeights w({1, 1}, 2, true);
  // A 1x1 kernel needs no padding, so the output can be rebuilt from convolution, pointwise and
  // normalisation alone.
  const custom_layers::Conv2dNormActPixelShuffle block({1, 1}, 2, true, w.params);
  const std::vector<float> x = pseudo_random(2 * 2, 94);
  const Output got = run(*arenas, block, x, {1, 2, 1, 2}, conv_test::Stages::Chain);
  ASSERT_EQ(got.shape, (Shape{1, 2, 1, 4}));

  // The activated normalisation output y [1, 4, 1, 2], stage by stage.
  const Output conv = run(*arenas, block.conv, x, {1, 2, 1, 2});
  const Output pw = run(*arenas, block.pointwise, conv.values, conv.shape);
  Output y = run(*arenas, block.norm, pw.values, pw.shape);
  // ReLU written out by hand, so the expected values do not depend on the layer's own activation
  // code.
  for (float& v : y.values) v = v > 0.0f ? v : 0.0f;
  ASSERT_EQ(y.shape, (Shape{1, 4, 1, 2}));
  auto yc = [&](std::size_t c, std::size_t f) { return y.values[c * 2 + f]; };
  // With 2 output channels, output channel c takes its even columns from y channel c and its odd
  // columns from y channel c + 2, so two columns become four.
  EXPECT_EQ(slice(got.values, 0, 4), (std::vector<float>{yc(0, 0), yc(2, 0), yc(0, 1), yc(2, 1)}));
  EXPECT_EQ(slice(got.values, 4, 4), (std::vector<float>{yc(1, 0), yc(3, 0), yc(1, 1), yc(3, 1)}));
  // Guards against an empty comparison: if ReLU had zeroed most of the 8 values, a wrong column
  // order could still match.
  EXPECT_GE(std::count_if(y.values.begin(), y.values.end(), [](float v) { return v > 0.0f; }), 6);
}

TEST(PixelShuffleDeathTest, RejectsMissingPointwiseAndNonSeparableBlocks) {
  ShuffleWeights without({1, 3}, 4, false);
  EXPECT_DEATH(custom_layers::Conv2dNormActPixelShuffle({1, 3}, 4, true, without.params),
               "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
  ShuffleWeights with({1, 3}, 4, true);
  // The weights are complete here, so the failure comes from the separable flag being false and
  // not from a missing stage.
  EXPECT_DEATH(custom_layers::Conv2dNormActPixelShuffle({1, 3}, 4, false, with.params),
               "Conv2dNormActPixelShuffle without separable convolutions is not supported");
}

}  // namespace
