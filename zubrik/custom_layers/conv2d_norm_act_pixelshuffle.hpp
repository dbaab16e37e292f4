#pragma once

// Up-sampling block: padding, a convolution, a pointwise convolution, a
// normalisation, ReLU and a pixel shuffle that moves channel blocks into the
// frequency axis.

#include <array>
#include <cstddef>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/batch_norm_2d.hpp"
#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

inline constexpr std::size_t PIXEL_SHUFFLE_FACTOR = 2;

struct Conv2dNormActPixelShuffle {
  // Built from the network's convolution kernel [time, frequency], its channel
  // count and its separable flag. Only separable blocks are supported: without
  // the pointwise stage the shuffle would lack the channels it splits.
  Conv2dNormActPixelShuffle(layers::Pair conv_kernel, std::size_t conv_channels, bool separable,
                            const Conv2dNormActPixelShuffleParams& params);

  // [N, Ch, T, F] -> [N, out_channels, T, upscale * F] in the heap arena;
  // consumes the input.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;

  Padding4 padding{};  // [left, right, top, bottom], always applied
  layers::BatchNorm2d norm;
  layers::Conv2d pointwise;  // empty slot when not separable
  std::size_t upscale = PIXEL_SHUFFLE_FACTOR;
  std::size_t out_channels = 0;
  layers::Conv2d conv;
};

}  // namespace zubrik::custom_layers
