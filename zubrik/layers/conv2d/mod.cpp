/*
 * Computes 2D convolutions as matrix products over column matrices, or through a dedicated kernel
 * for the depthwise case. The constructor selects the mode and checks the configuration against
 * the weight, and the forward path relies on that. forward works out the output extents and splits
 * a batch into items; forward_3d allocates each item's result, dispatches on the mode, adds the
 * bias and restores the spatial axes. The mode functions take over the input and write into the
 * result they are given.
 */
#include "zubrik/layers/conv2d/mod.hpp"

#include <cstring>

#include "zubrik/assert.hpp"
#include "zubrik/layers/conv2d/im2col.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::SLICE_END;
using tensor::Tensor;

namespace {

// Only relabels the axes and moves no data, so the elements must already be contiguous and in the
// order of the new shape.
void set_contiguous_shape(Tensor& t, std::initializer_list<std::size_t> shape) {
  const tensor::Dims dims = tensor::dims_from_shape(std::span<const std::size_t>(shape.begin(), shape.size()));
  t.set_layout(shape.size(), dims, tensor::contiguous_strides(dims));
}

}  // namespace

// The test for one group comes first, so a single-channel convolution counts as Standard although
// it also meets the depthwise condition. With 8 inputs and 16 outputs, 8 groups give Depthwise and
// 4 groups give Grouped.
ConvMode select_conv_mode(std::size_t in_channels, std::size_t out_channels, std::size_t groups) {
  if (groups == 1) return ConvMode::Standard;
  if (groups == in_channels && out_channels % groups == 0) return ConvMode::Depthwise;
  return ConvMode::Grouped;
}

std::size_t conv_output_size(std::size_t input, std::size_t padding, std::size_t kernel, std::size_t dilation,
                             std::size_t stride) {
  // Dilation spreads the taps: kernel 3 with dilation 2 spans 5 elements. Input 10 with padding 1
  // becomes 12, and stride 2 then gives (12 - 5) / 2 + 1 = 4 positions. The division rounds down,
  // so the twelfth element is not covered by a window.
  const std::size_t extent = (kernel - 1) * dilation + 1;
  const std::size_t padded = input + 2 * padding;
  // Has to come before the subtraction, which is unsigned and would wrap for a kernel larger than
  // the padded input.
  NRV_ASSERT(extent <= padded, "Conv2d kernel extent %zu exceeds the padded input extent %zu", extent, padded);
  return (padded - extent) / stride + 1;
}

Conv2d::Conv2d(const Conv2dParams& params, std::size_t in_channels_, std::size_t out_channels_, std::size_t groups_,
               Pair padding_, Pair dilation_, Pair stride_, Pair kernel_)
    : weight(&params.weight),
      in_channels(in_channels_),
      out_channels(out_channels_),
      groups(groups_),
      padding(padding_),
      dilation(dilation_),
      stride(stride_),
      kernel(kernel_),
      bias(params.bias ? &*params.bias : nullptr),
      mode(select_conv_mode(in_channels_, out_channels_, groups_)) {
  NRV_ASSERT(in_channels > 0 && out_channels > 0, "Conv2d needs input and output channels, got %zu -> %zu", in_channels,
             out_channels);
  NRV_ASSERT(groups > 0 && in_channels % groups == 0 && out_channels % groups == 0,
             "Conv2d groups %zu must divide %zu input and %zu output channels", groups, in_channels, out_channels);
  NRV_ASSERT(stride[0] > 0 && stride[1] > 0, "Conv2d stride must be at least 1, got [%zu, %zu]", stride[0], stride[1]);
  NRV_ASSERT(dilation[0] > 0 && dilation[1] > 0, "Conv2d dilation must be at least 1, got [%zu, %zu]", dilation[0],
             dilation[1]);
  NRV_ASSERT(kernel[0] > 0 && kernel[1] > 0, "Conv2d kernel must be at least 1x1, got %zux%zu", kernel[0], kernel[1]);
  // Kernel sizes come from the model: a tap count that wraps could match a small weight
  // while the loops still walk the full kernel.
  std::size_t taps = 0;
  NRV_ASSERT(!__builtin_mul_overflow(in_channels / groups, kernel[0], &taps) &&
                 !__builtin_mul_overflow(taps, kernel[1], &taps),
             "Conv2d kernel %zux%zu over %zu channels per group has too many taps", kernel[0], kernel[1],
             in_channels / groups);
  // Each weight row holds the flattened taps of one output channel, over its own group's inputs
  // only: 8 inputs in 4 groups with a 3x3 kernel make 2 * 9 = 18 columns.
  NRV_ASSERT(weight->rank() == 2 && weight->dim(0) == out_channels && weight->dim(1) == taps,
             "Conv2d weight must be [%zu, %zu]", out_channels, taps);
  // The loops below read the weight through its strides: its view must fit its storage.
  const std::size_t reach = (out_channels - 1) * weight->stride(0) + (taps - 1) * weight->stride(1);
  NRV_ASSERT(reach < weight->len(), "Conv2d weight view reaches element %zu of %zu", reach, weight->len());
}

Tensor Conv2d::forward(arena::Arenas& arenas, Tensor input) const {
  NRV_ASSERT(!is_empty(), "Conv2d forward on an empty convolution slot");
  const std::size_t rank = input.rank();
  NRV_ASSERT(rank == 3 || rank == 4, "Conv2D only works for 3D and 4D inputs");
  NRV_ASSERT(input.is_contiguous(), "Conv2d input must be contiguous");
  const auto shape = input.shape();
  const std::size_t h = shape[rank - 2];
  const std::size_t w = shape[rank - 1];
  const std::size_t ho = conv_output_size(h, padding[0], kernel[0], dilation[0], stride[0]);
  const std::size_t wo = conv_output_size(w, padding[1], kernel[1], dilation[1], stride[1]);
  if (rank == 3) return forward_3d(arenas, std::move(input), ho, wo);

  const std::size_t batch = shape[0];
  const std::size_t cin = shape[1];
  Tensor out = arenas.heap.allocate_tensor({batch, out_channels, ho, wo});
  const std::size_t item_len = out_channels * ho * wo;
  for (std::size_t n = 0; n < batch; ++n) {
    const auto b = static_cast<std::int64_t>(n);
    Tensor item = input.slice_view({{b, b + 1}, {0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}});
    // The slice still has four axes, the first of length 1, while forward_3d accepts three.
    // Relabelling works because the input was asserted to be contiguous.
    set_contiguous_shape(item, {cin, h, w});
    Tensor y = forward_3d(arenas, std::move(item), ho, wo);
    NRV_ASSERT(y.len() == item_len, "Conv2d item result of %zu elements, expected %zu", y.len(), item_len);
    std::memcpy(out.data() + n * item_len, y.data(), item_len * sizeof(float));
  }
  // The items are slices of this input, so it is held until the last one has been processed.
  input.release();
  return out;
}

Tensor Conv2d::forward_3d(arena::Arenas& arenas, Tensor input, std::size_t ho, std::size_t wo) const {
  NRV_ASSERT(input.rank() == 3, "Conv2d item must be [C, H, W], got rank %zu", input.rank());
  NRV_ASSERT(input.dim(0) == in_channels, "Conv2d expects %zu input channels, got %zu", in_channels, input.dim(0));
  NRV_ASSERT(input.is_contiguous() && input.len() >= input.numel(), "Conv2d item must be contiguous");
  // Positions stay flattened to one axis so that matmul_into can write the result as a matrix; the
  // layout becomes [out_channels, ho, wo] at the end.
  Tensor out = arenas.heap.allocate_tensor({out_channels, ho * wo});
  switch (mode) {
    case ConvMode::Standard: forward_standard(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Grouped: forward_grouped(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Depthwise: forward_depthwise(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Empty: NRV_ASSERT(false, "Conv2d forward on an empty convolution slot");
  }
  // Adds to the values already in out, so it has to follow the mode's write.
  add_bias(out);
  set_contiguous_shape(out, {out_channels, ho, wo});
  return out;
}

// A unit 1x1 kernel reads the input itself as its column matrix.
bool Conv2d::reads_input_as_columns() const {
  // Dilation is not tested, because a single tap has no neighbour to be spaced from.
  return kernel[0] == 1 && kernel[1] == 1 && stride[0] == 1 && stride[1] == 1 && padding[0] == 0 &&
         padding[1] == 0;
}

void Conv2d::forward_standard(arena::Arenas& arenas, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  if (reads_input_as_columns()) {
    // The input already has one row per channel and one column per position, so it is borrowed as
    // a matrix without a copy. It must stay held until the product is done.
    const Tensor cols = Tensor::borrowed(input.data(), input.len(), {in_channels, ho * wo});
    tensor::ops::matmul_into(*weight, cols, out);
    input.release();
    return;
  }
  Tensor cols = im2col(arenas, std::move(input), kernel, stride, padding, dilation, ho, wo);
  tensor::ops::matmul_into(*weight, cols, out);
  cols.release();
}

void Conv2d::forward_grouped(arena::Arenas& arenas, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  // With 8 inputs, 16 outputs and 4 groups, each group reads 2 channels and uses 4 weight rows;
  // group 3 reads channels 6 and 7 and writes output rows 12 to 15.
  const std::size_t cg = in_channels / groups;
  const std::size_t og = out_channels / groups;
  const std::size_t positions = ho * wo;
  const bool direct = reads_input_as_columns();
  for (std::size_t g = 0; g < groups; ++g) {
    const auto o0 = static_cast<std::int64_t>(g * og);
    Tensor rows = weight->slice_view({{o0, o0 + static_cast<std::int64_t>(og)}, {0, SLICE_END}});
    // Group g's outputs are rows g * og .. of the contiguous result.
    Tensor dst = Tensor::borrowed(out.data() + g * og * positions, og * positions, {og, positions});
    if (direct) {
      // Channels before group g take up g * cg * positions elements, since positions equals height
      // times width on this path.
      const std::size_t first = g * cg * positions;
      const Tensor cols = Tensor::borrowed(input.data() + first, cg * positions, {cg, positions});
      tensor::ops::matmul_into(rows, cols, dst);
      continue;
    }
    const auto c0 = static_cast<std::int64_t>(g * cg);
    // Cutting only the first axis of a contiguous input leaves a contiguous slice, which im2col
    // asserts. The input itself is released after the last group, as every part reads from it.
    Tensor part = input.slice_view({{c0, c0 + static_cast<std::int64_t>(cg)}, {0, SLICE_END}, {0, SLICE_END}});
    Tensor cols = im2col(arenas, std::move(part), kernel, stride, padding, dilation, ho, wo);
    tensor::ops::matmul_into(rows, cols, dst);
    cols.release();
  }
  input.release();
}

void Conv2d::forward_depthwise(arena::Arenas&, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  // The kernel receives the unpadded input together with the padding amounts, so no padded copy or
  // column matrix is built here and the arena goes unused. The weight is passed with both strides
  // and may be a strided view. The multiplier is the number of outputs per input channel: 16
  // outputs over 8 inputs give 2.
  const tensor::ops::kernels::DepthwiseArgs args{
      .input = input.data(),
      .channels = input.dim(0),
      .height = input.dim(1),
      .width = input.dim(2),
      .weight = weight->data(),
      .weight_row = weight->stride(0),
      .weight_col = weight->stride(1),
      .multiplier = out_channels / input.dim(0),
      .kernel_h = kernel[0],
      .kernel_w = kernel[1],
      .stride_h = stride[0],
      .stride_w = stride[1],
      .pad_h = padding[0],
      .pad_w = padding[1],
      .dilation_h = dilation[0],
      .dilation_w = dilation[1],
      .output = out.data(),
      .out_h = ho,
      .out_w = wo,
  };
  tensor::ops::kernels::active().depthwise(args);
  input.release();
}

void Conv2d::add_bias(Tensor& out) const {
  if (bias == nullptr) return;
  // Works on the flat length, so it does not depend on how the spatial axes are laid out; the
  // constructor rules out zero output channels.
  const std::size_t positions = out.len() / out_channels;
  // Pairs channels with bias values up to the shorter of the two, so neither buffer is overrun: 6
  // values for 8 channels leave channels 6 and 7 as they are.
  const std::size_t paired = out_channels < bias->len() ? out_channels : bias->len();
  const float* b = bias->data();
  float* y = out.data();
  for (std::size_t o = 0; o < paired; ++o) {
    float* dst = y + o * positions;
    for (std::size_t p = 0; p < positions; ++p) dst[p] = b[o] + dst[p];
  }
}

}  // namespace zubrik::layers
