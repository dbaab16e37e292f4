/*
 * Merges the axes from start_axis onward into one, keeping the axes before it and moving no
 * elements itself.
 */
#include "zubrik/assert.hpp"
#include "zubrik/tensor/strides.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

void Tensor::flatten(std::size_t start_axis) {
  NRV_ASSERT(start_axis < rank_, "flatten from axis %zu of a tensor of rank %zu", start_axis, rank_);
  std::array<std::size_t, MAX_RANK> shape{};
  for (std::size_t i = 0; i < start_axis; ++i) shape[i] = dim(i);
  std::size_t merged = 1;
  for (std::size_t i = start_axis; i < rank_; ++i) merged *= dim(i);
  // For [2, 3, 4], start_axis 1 gives [2, 12] and start_axis 0 gives [24].
  shape[start_axis] = merged;
  set_contiguous_shape(*this, std::span<const std::size_t>(shape.data(), start_axis + 1));
}

}  // namespace zubrik::tensor
