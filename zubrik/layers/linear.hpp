#pragma once

// Dense layer y = x . W + b over the last axis of a rank 2 to 4 tensor.

#include <cstddef>

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

struct LinearLayer {
  const tensor::Tensor* weight = nullptr;  // [in_features, out_features], the right operand
  std::size_t in_features = 0;
  std::size_t out_features = 0;
  const tensor::Tensor* bias = nullptr;  // null: no bias

  // Consumes the input; result contiguous in the heap arena.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;

  // dst [rows, out_features] (unit column stride, any row stride) = input
  // [rows, in_features] (any strides) . W + b, where the bias repeats in runs
  // of its length over the rows read in order.
  void forward_into(const tensor::Tensor& input, tensor::Tensor& dst) const;
};

}  // namespace zubrik::layers
