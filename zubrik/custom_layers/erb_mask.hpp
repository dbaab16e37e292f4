#pragma once

// Applies per-band gains, expanded to bins, to a spectrum frame.

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

inline constexpr float ERB_MASK_FLOOR = 1e-4f;

// spectrum [1, 2, T, F] (read), band gains [1, 1, T, E] (consumed), inverse
// matrix [E, F] -> heap [1, 2, T, F]: every bin of both planes times its gain,
// the bin gains being the band gains floored at 1e-4 (NaN kept) times the
// inverse matrix.
tensor::Tensor apply_erb_mask(arena::Arenas& arenas, const tensor::Tensor& spectrum, tensor::Tensor band_gains,
                              const tensor::Tensor& erb_inverse);

}  // namespace zubrik::custom_layers
