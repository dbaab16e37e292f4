#pragma once

// Log-power ERB band features of a few spectrum frames.

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

inline constexpr float ERB_LOG_FLOOR = 1e-10f;
inline constexpr float ERB_FEATURE_DIVISOR = 40.0f;

// frames [1, 2, F, T] (plane 0 real, plane 1 imaginary; read) and the
// filterbank [F, E] -> heap [1, 1, T, E]: per frame, the power of every bin
// summed into bands, then (log10(y + 1e-10) * 10) / 40 when log_erb.
tensor::Tensor erb_features(arena::Arenas& arenas, const tensor::Tensor& frames,
                            const tensor::Tensor& erb_filterbank, bool log_erb);

}  // namespace zubrik::custom_layers
