#pragma once

// The deep filter: each low bin of the target frame is the complex dot product
// of its filter taps with the same bin over the history frames.

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

// taps [B, 2, D, K] (plane 0 real, plane 1 imaginary) and spectrum [1, 2, D, K]
// (read) -> heap [B, 2, D, 1]: Y[b][p][f] = sum over k of taps[b][.][f][k] *
// spectrum[0][.][f][k] as complex numbers, tap k meeting history frame k.
tensor::Tensor complex_spectrogram_filter(arena::Arenas& arenas, const tensor::Tensor& taps,
                                          const tensor::Tensor& spectrum);

}  // namespace zubrik::custom_layers
