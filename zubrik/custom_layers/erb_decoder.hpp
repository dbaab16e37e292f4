#pragma once

// The ERB decoder: a recurrent layer over the encoder embedding, then a
// convolutional path that adds the encoder's ERB outputs back in at every
// resolution and ends in one gain per ERB band.

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/conv2d_norm_act_pixelshuffle.hpp"
#include "zubrik/custom_layers/squeezed_gru.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

struct ErbDecoder {
  SqueezedGru erb_gru;
  Conv2dNormAct erb_pathway3;
  Conv2dNormAct erb_pathway2;
  Conv2dNormAct erb_pathway1;
  Conv2dNormAct erb_pathway0;
  Conv2dNormAct erb_decode3;
  Conv2dNormActPixelShuffle erb_decode2;
  Conv2dNormActPixelShuffle erb_decode1;
  Conv2dNormAct erb_mask_output;

  // emb [B, T, H] is read; the encoder outputs e0 .. e3 [B, Ch, T, *] are
  // consumed. Result: the band gains [B, 1, T, E] in the heap arena.
  tensor::Tensor forward(arena::Arenas& arenas, const tensor::Tensor& emb, tensor::Tensor e0, tensor::Tensor e1,
                         tensor::Tensor e2, tensor::Tensor e3);
};

}  // namespace zubrik::custom_layers
