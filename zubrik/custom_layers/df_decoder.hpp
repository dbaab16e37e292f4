#pragma once

// The deep-filter decoder: complex filter taps for the lowest bins, from a
// recurrent layer over the encoder embedding plus a skip path over the first
// complex-feature convolution.

#include <cstddef>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/grouped_linear.hpp"
#include "zubrik/custom_layers/squeezed_gru.hpp"
#include "zubrik/layers/activation.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

struct DfDecoder {
  Conv2dNormAct df_pathway;
  SqueezedGru df_gru;
  GroupedLinear df_output;
  std::size_t df_bins = 0;
  std::size_t coef_size = 0;  // 2 * df_order: real and imaginary part of each tap
  layers::Activation activation = layers::Activation::Tanh;

  // emb [B, T, H] and c0 [B, Ch, T, D] are consumed. Result: the taps
  // [B, T, D, coef_size] in the heap arena, ordered re_0, im_0, re_1, ...
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor emb, tensor::Tensor c0);
};

}  // namespace zubrik::custom_layers
