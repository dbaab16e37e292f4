#pragma once

// Two-dimensional convolution over [Cin, H, W] or [N, Cin, H, W] inputs, in
// one of three execution modes fixed when the layer is built.

#include <array>
#include <cstddef>
#include <cstdint>

#include "zubrik/arena/arena.hpp"
#include "zubrik/layers/params.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

// Empty marks an unused optional convolution slot; it never runs.
enum class ConvMode : std::uint8_t { Standard = 0, Grouped = 1, Depthwise = 2, Empty = 3 };

// [h, w]
using Pair = std::array<std::size_t, 2>;

// Standard for one group, Depthwise for one group per input channel with a
// whole channel multiplier, Grouped otherwise.
ConvMode select_conv_mode(std::size_t in_channels, std::size_t out_channels, std::size_t groups);

// Output extent of one spatial axis.
std::size_t conv_output_size(std::size_t input, std::size_t padding, std::size_t kernel, std::size_t dilation,
                             std::size_t stride);

struct Conv2d {
  // An empty slot (mode Empty).
  Conv2d() = default;
  // Borrows the weight and bias of params, which must outlive the layer. The
  // mode follows select_conv_mode. The weight must be [out, in/groups * kh * kw].
  Conv2d(const Conv2dParams& params, std::size_t in_channels, std::size_t out_channels, std::size_t groups,
         Pair padding, Pair dilation, Pair stride, Pair kernel);

  bool is_empty() const { return mode == ConvMode::Empty; }

  // [Cin, H, W] -> [out, Ho, Wo] or [N, Cin, H, W] -> [N, out, Ho, Wo].
  // Consumes the (contiguous) input; the result lives in the heap arena.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;
  // One batch item [Cin, H, W] with the output extent given by the caller.
  tensor::Tensor forward_3d(arena::Arenas& arenas, tensor::Tensor input, std::size_t ho, std::size_t wo) const;

  const tensor::Tensor* weight = nullptr;
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 0;
  Pair padding{0, 0};
  Pair dilation{1, 1};
  Pair stride{1, 1};
  Pair kernel{1, 1};
  const tensor::Tensor* bias = nullptr;  // null: no bias
  ConvMode mode = ConvMode::Empty;

 private:
  void forward_standard(arena::Arenas& arenas, tensor::Tensor input, tensor::Tensor& out, std::size_t ho,
                        std::size_t wo) const;
  void forward_grouped(arena::Arenas& arenas, tensor::Tensor input, tensor::Tensor& out, std::size_t ho,
                       std::size_t wo) const;
  void forward_depthwise(arena::Arenas& arenas, tensor::Tensor input, tensor::Tensor& out, std::size_t ho,
                         std::size_t wo) const;
  void add_bias(tensor::Tensor& out) const;
  bool reads_input_as_columns() const;
};

}  // namespace zubrik::layers
