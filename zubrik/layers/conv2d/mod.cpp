#include "zubrik/layers/conv2d/mod.hpp"

#include <cstring>

#include "zubrik/assert.hpp"
#include "zubrik/layers/conv2d/im2col.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::SLICE_END;
using tensor::Tensor;

namespace {

void set_contiguous_shape(Tensor& t, std::initializer_list<std::size_t> shape) {
  const tensor::Dims dims = tensor::dims_from_shape(std::span<const std::size_t>(shape.begin(), shape.size()));
  t.set_layout(shape.size(), dims, tensor::contiguous_strides(dims));
}

}  // namespace

ConvMode select_conv_mode(std::size_t in_channels, std::size_t out_channels, std::size_t groups) {
  if (groups == 1) return ConvMode::Standard;
  if (groups == in_channels && out_channels % groups == 0) return ConvMode::Depthwise;
  return ConvMode::Grouped;
}

std::size_t conv_output_size(std::size_t input, std::size_t padding, std::size_t kernel, std::size_t dilation,
                             std::size_t stride) {
  const std::size_t extent = (kernel - 1) * dilation + 1;
  const std::size_t padded = input + 2 * padding;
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
    set_contiguous_shape(item, {cin, h, w});
    Tensor y = forward_3d(arenas, std::move(item), ho, wo);
    NRV_ASSERT(y.len() == item_len, "Conv2d item result of %zu elements, expected %zu", y.len(), item_len);
    std::memcpy(out.data() + n * item_len, y.data(), item_len * sizeof(float));
  }
  input.release();
  return out;
}

Tensor Conv2d::forward_3d(arena::Arenas& arenas, Tensor input, std::size_t ho, std::size_t wo) const {
  NRV_ASSERT(input.rank() == 3, "Conv2d item must be [C, H, W], got rank %zu", input.rank());
  NRV_ASSERT(input.dim(0) == in_channels, "Conv2d expects %zu input channels, got %zu", in_channels, input.dim(0));
  Tensor out = arenas.heap.allocate_tensor({out_channels, ho * wo});
  switch (mode) {
    case ConvMode::Standard: forward_standard(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Grouped: forward_grouped(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Depthwise: forward_depthwise(arenas, std::move(input), out, ho, wo); break;
    case ConvMode::Empty: NRV_ASSERT(false, "Conv2d forward on an empty convolution slot");
  }
  add_bias(out);
  set_contiguous_shape(out, {out_channels, ho, wo});
  return out;
}

void Conv2d::forward_standard(arena::Arenas& arenas, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  Tensor cols = im2col(arenas, std::move(input), kernel, stride, padding, dilation, ho, wo);
  tensor::ops::matmul_into(*weight, cols, out);
}

void Conv2d::forward_grouped(arena::Arenas& arenas, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  const std::size_t cg = in_channels / groups;
  const std::size_t og = out_channels / groups;
  const std::size_t positions = ho * wo;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto c0 = static_cast<std::int64_t>(g * cg);
    const auto o0 = static_cast<std::int64_t>(g * og);
    Tensor part = input.slice_view({{c0, c0 + static_cast<std::int64_t>(cg)}, {0, SLICE_END}, {0, SLICE_END}});
    Tensor cols = im2col(arenas, std::move(part), kernel, stride, padding, dilation, ho, wo);
    Tensor rows = weight->slice_view({{o0, o0 + static_cast<std::int64_t>(og)}, {0, SLICE_END}});
    Tensor tmp = arenas.stack.allocate_2d(og, positions);
    tensor::ops::matmul_into(rows, cols, tmp);
    std::memcpy(out.data() + g * og * positions, tmp.data(), og * positions * sizeof(float));
    tmp.release();
    cols.release();
  }
  input.release();
}

void Conv2d::forward_depthwise(arena::Arenas& arenas, Tensor input, Tensor& out, std::size_t ho, std::size_t wo) const {
  const std::size_t cin = input.dim(0);
  const std::size_t h = input.dim(1);
  const std::size_t w = input.dim(2);
  const std::size_t mult = out_channels / cin;
  const std::size_t positions = ho * wo;
  const float* x = input.data();
  const float* wd = weight->data();
  const std::size_t wrow = weight->stride(0);
  const std::size_t wcol = weight->stride(1);
  float* y = out.data();
  const bool unit_dilation = dilation[0] == 1 && dilation[1] == 1;
  // Signed origin of an output position in the unpadded input.
  auto origin = [](std::size_t o, std::size_t s, std::size_t pad) {
    return static_cast<std::int64_t>(o * s) - static_cast<std::int64_t>(pad);
  };
  auto inside = [](std::int64_t v, std::size_t extent) { return v >= 0 && v < static_cast<std::int64_t>(extent); };

  if (kernel[0] == 1 && kernel[1] == 1 && padding[0] == 0 && padding[1] == 0 && unit_dilation) {
    for (std::size_t c = 0; c < cin; ++c) {
      for (std::size_t m = 0; m < mult; ++m) {
        const std::size_t o = c * mult + m;
        const float scale = wd[o * wrow];
        for (std::size_t oh = 0; oh < ho; ++oh) {
          const float* row = x + (c * h + oh * stride[0]) * w;
          float* dst = y + o * positions + oh * wo;
          for (std::size_t ow = 0; ow < wo; ++ow) dst[ow] = scale * row[ow * stride[1]];
        }
      }
    }
  } else if (kernel[0] == 1 && kernel[1] == 3 && unit_dilation) {
    for (std::size_t c = 0; c < cin; ++c) {
      for (std::size_t m = 0; m < mult; ++m) {
        const std::size_t o = c * mult + m;
        const float w0 = wd[o * wrow];
        const float w1 = wd[o * wrow + wcol];
        const float w2 = wd[o * wrow + 2 * wcol];
        for (std::size_t oh = 0; oh < ho; ++oh) {
          float* dst = y + o * positions + oh * wo;
          const std::int64_t r = origin(oh, stride[0], padding[0]);
          if (!inside(r, h)) {
            for (std::size_t ow = 0; ow < wo; ++ow) dst[ow] = 0.0f;
            continue;
          }
          const float* row = x + (c * h + static_cast<std::size_t>(r)) * w;
          for (std::size_t ow = 0; ow < wo; ++ow) {
            const std::int64_t s = origin(ow, stride[1], padding[1]);
            const float x0 = inside(s, w) ? row[s] : 0.0f;
            const float x1 = inside(s + 1, w) ? row[s + 1] : 0.0f;
            const float x2 = inside(s + 2, w) ? row[s + 2] : 0.0f;
            dst[ow] = ((0.0f + x0 * w0) + x1 * w1) + x2 * w2;
          }
        }
      }
    }
  } else if (kernel[0] == 3 && kernel[1] == 3 && unit_dilation) {
    for (std::size_t c = 0; c < cin; ++c) {
      for (std::size_t m = 0; m < mult; ++m) {
        const std::size_t o = c * mult + m;
        for (std::size_t oh = 0; oh < ho; ++oh) {
          const std::int64_t r = origin(oh, stride[0], padding[0]);
          for (std::size_t ow = 0; ow < wo; ++ow) {
            const std::int64_t s = origin(ow, stride[1], padding[1]);
            float acc = 0.0f;
            for (std::int64_t i = 0; i < 3; ++i) {
              if (!inside(r + i, h)) continue;
              const float* row = x + (c * h + static_cast<std::size_t>(r + i)) * w;
              for (std::int64_t j = 0; j < 3; ++j) {
                if (!inside(s + j, w)) continue;
                acc = acc + row[s + j] * wd[o * wrow + static_cast<std::size_t>(3 * i + j) * wcol];
              }
            }
            y[o * positions + oh * wo + ow] = acc;
          }
        }
      }
    }
  } else {
    const std::size_t taps = kernel[0] * kernel[1];
    for (std::size_t c = 0; c < cin; ++c) {
      const auto c0 = static_cast<std::int64_t>(c);
      Tensor channel = input.slice_view({{c0, c0 + 1}, {0, SLICE_END}, {0, SLICE_END}});
      Tensor cols = im2col(arenas, std::move(channel), kernel, stride, padding, dilation, ho, wo);
      const float* col = cols.data();
      for (std::size_t m = 0; m < mult; ++m) {
        const std::size_t o = c * mult + m;
        float* dst = y + o * positions;
        // Row by row keeps each output's sum in increasing tap order.
        for (std::size_t p = 0; p < positions; ++p) dst[p] = 0.0f;
        for (std::size_t t = 0; t < taps; ++t) {
          const float wt = wd[o * wrow + t * wcol];
          const float* src = col + t * positions;
          for (std::size_t p = 0; p < positions; ++p) dst[p] = dst[p] + wt * src[p];
        }
      }
      cols.release();
    }
  }
  input.release();
}

void Conv2d::add_bias(Tensor& out) const {
  if (bias == nullptr) return;
  const std::size_t positions = out.len() / out_channels;
  const std::size_t paired = out_channels < bias->len() ? out_channels : bias->len();
  const float* b = bias->data();
  float* y = out.data();
  for (std::size_t o = 0; o < paired; ++o) {
    float* dst = y + o * positions;
    for (std::size_t p = 0; p < positions; ++p) dst[p] = b[o] + dst[p];
  }
}

}  // namespace zubrik::layers
