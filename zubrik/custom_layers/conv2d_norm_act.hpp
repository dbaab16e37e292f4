#pragma once

// Convolution block: optional causal time padding, a convolution, an optional
// pointwise convolution, an optional normalisation and an activation.

#include <array>
#include <cstddef>
#include <optional>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/activation.hpp"
#include "zubrik/layers/batch_norm_2d.hpp"
#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

struct Conv2dNormActConfig {
  std::size_t kernel_t = 1;
  std::size_t kernel_f = 1;
  std::size_t in_channels = 1;
  std::size_t out_channels = 1;
  std::size_t lookahead = 0;  // future frames the time padding provides
  std::size_t fstride = 1;
  std::size_t dilation = 1;  // on the frequency axis
  layers::Activation activation = layers::Activation::ReLU;
  bool fpad = false;
  bool time_pad = false;
  bool separable = false;
};

// [left, right, top, bottom]
using Padding4 = std::array<std::size_t, 4>;

struct Conv2dNormAct {
  // Borrows the tensors of params, which must outlive the block.
  Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dNormActParams& params);

  // [N, in, T, F] -> [N, out, T', F'] in the heap arena; consumes the input.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;

  std::optional<Padding4> padding;  // present only when the time axis is padded
  layers::Conv2d conv;
  layers::Conv2d pointwise;  // empty slot when not needed
  layers::BatchNorm2d norm;  // absent when the record has none
  layers::Activation activation = layers::Activation::ReLU;
};

}  // namespace zubrik::custom_layers
