/*
 * Doubles the frequency axis: a depthwise convolution and a pointwise one produce two channel
 * blocks, and the shuffle interleaves those blocks column by column. The constructor fixes the
 * padding and channel counts that forward relies on, and forward asserts the channel count again
 * before it computes strides. For the shuffle the data goes from heap to stack and back, since the
 * result is not formed in place.
 */
#include "zubrik/custom_layers/conv2d_norm_act_pixelshuffle.hpp"

#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using layers::Conv2d;
using tensor::Tensor;

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(layers::Pair conv_kernel, std::size_t conv_channels,
                                                     bool separable, const Conv2dNormActPixelShuffleParams& params) {
  NRV_ASSERT(separable,
             "Conv2dNormActPixelShuffle without separable convolutions is not supported: its convolution would "
             "not yield the %zu channels the shuffle needs",
             PIXEL_SHUFFLE_FACTOR * conv_channels);
  const std::size_t kt = conv_kernel[0];
  const std::size_t kf = conv_kernel[1];
  // kt - 1 below is unsigned and would wrap for 0.
  NRV_ASSERT(kt > 0, "Conv2dNormActPixelShuffle kernel must be at least 1x1");
  const std::size_t ch = conv_channels;
  // A 3x3 kernel gives {1, 1, 2, 0}: the frequency axis keeps its width and time is padded on the
  // past side only.
  padding = Padding4{kf / 2, kf / 2, kt - 1, 0};
  conv = Conv2d(params.conv, ch, ch, ch, {0, 0}, {1, 1}, {1, 1}, {kt, kf});
  NRV_ASSERT(params.pointwise.has_value(),
             "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
  pointwise = Conv2d(*params.pointwise, ch, PIXEL_SHUFFLE_FACTOR * ch, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1});
  norm = layers::BatchNorm2d(params.norm, PIXEL_SHUFFLE_FACTOR * ch);
  upscale = PIXEL_SHUFFLE_FACTOR;
  out_channels = ch;
}

Tensor Conv2dNormActPixelShuffle::forward(arena::Arenas& arenas, Tensor input) const {
  Tensor xp = tensor::ops::pad2d(input, padding[0], padding[1], padding[2], padding[3], arenas);
  Tensor y = conv.forward(arenas, xp.view());
  xp.release();
  if (!pointwise.is_empty()) {
    Tensor y2 = pointwise.forward(arenas, y.view());
    y = std::move(y2);
  }
  {
    Tensor y2 = norm.forward(arenas, y.view());
    y = std::move(y2);
  }
  tensor::ops::relu_in_place(y);

  // Channel block j supplies every r-th frequency column starting at column j.
  NRV_ASSERT(y.rank() == 4, "pixel shuffle expects a 4D input, got rank %zu", y.rank());
  const std::size_t batch = y.dim(0);
  const std::size_t channels = y.dim(1);
  const std::size_t frames = y.dim(2);
  const std::size_t bins = y.dim(3);
  NRV_ASSERT(channels == upscale * out_channels, "pixel shuffle of %zu channels into %zu x %zu", channels, upscale,
             out_channels);
  // y moves to the stack by block so its heap block is free for the result,
  // which then takes one strided read instead of two permuted copies:
  // out[b][o][t][f * r + j] = y[b][j * out_channels + o][t][f].
  Tensor c = y.to_contiguous(arenas.stack);
  y.release();
  Tensor out = arenas.heap.allocate_tensor({batch, out_channels, frames, bins * upscale});
  const tensor::Dims dims{out_channels, frames, bins, upscale};
  // With 2 output channels, 1 frame, 3 bins and factor 2 this is {3, 3, 1, 6}, and output channel
  // 0 reads offsets 0, 6, 1, 7, 2, 8.
  const tensor::Strides from{c.stride(1), c.stride(2), c.stride(3), out_channels * c.stride(1)};
  const tensor::Strides to = tensor::contiguous_strides(dims);
  // Nothing is copied when a dimension is empty, and batch - 1 would wrap for 0.
  if (batch > 0 && !tensor::has_no_elements(dims)) {
    const std::size_t last = (batch - 1) * c.stride(0) + tensor::last_index(dims, from);
    NRV_ASSERT(last < c.len(), "pixel shuffle read at %zu beyond length %zu", last, c.len());
    for (std::size_t b = 0; b < batch; ++b) {
      // The strides in to describe one batch entry, so to[0] * out_channels is the size of a whole
      // entry.
      tensor::copy_strided(c.data() + b * c.stride(0), from, out.data() + b * to[0] * out_channels, to, dims);
    }
  }
  c.release();
  input.release();
  return out;
}

}  // namespace zubrik::custom_layers
