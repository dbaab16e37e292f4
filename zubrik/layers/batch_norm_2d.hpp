#pragma once

// Per-channel affine normalisation of [N, C, H, W] with fixed statistics.

#include <cstddef>

#include "zubrik/arena/arena.hpp"
#include "zubrik/layers/params.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

inline constexpr float BATCH_NORM_EPSILON = 1e-5f;

struct BatchNorm2d {
  // An absent normalisation (null weight).
  BatchNorm2d() = default;
  // Borrows the four vectors of params, which must outlive the layer.
  BatchNorm2d(const BatchNorm2dParams& params, std::size_t num_features, float eps = BATCH_NORM_EPSILON);

  bool is_present() const { return weight != nullptr; }

  // Consumes the rank-4 input (any strides); the result is contiguous in the
  // heap arena. The channel count comes from the input.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;

  const tensor::Tensor* weight = nullptr;  // gamma
  const tensor::Tensor* bias = nullptr;    // beta
  const tensor::Tensor* running_mean = nullptr;
  const tensor::Tensor* running_var = nullptr;
  std::size_t num_features = 0;
  float eps = BATCH_NORM_EPSILON;
};

}  // namespace zubrik::layers
