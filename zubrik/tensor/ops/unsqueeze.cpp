/*
 * Adds a leading axis of size 1 or drops a given one, by handing a new shape to
 * set_contiguous_shape while the elements stay put.
 */
#include "zubrik/assert.hpp"
#include "zubrik/tensor/strides.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

void Tensor::unsqueeze() {
  NRV_ASSERT(rank_ <= 3, "unsqueeze of a tensor of rank %zu", rank_);
  NRV_ASSERT(is_contiguous(), "unsqueeze of a non-contiguous tensor");
  // The leading slot already holds 1; counting it is the whole change.
  set_contiguous_shape(*this, shape_of(dims_, rank_ + 1));
}

void Tensor::squeeze(std::size_t axis) {
  NRV_ASSERT(axis < rank_, "squeeze of axis %zu of a tensor of rank %zu", axis, rank_);
  // set_layout rejects rank 0, so the last axis has to stay.
  NRV_ASSERT(rank_ >= 2, "squeeze of the only axis of a tensor");
  NRV_ASSERT(dim(axis) == 1, "squeeze of axis %zu of size %zu", axis, dim(axis));
  std::array<std::size_t, MAX_RANK> shape{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < rank_; ++i) {
    // [5, 1, 7] without axis 1 becomes [5, 7], stored as dims {1, 1, 5, 7}.
    if (i != axis) shape[n++] = dim(i);
  }
  set_contiguous_shape(*this, std::span<const std::size_t>(shape.data(), n));
}

}  // namespace zubrik::tensor
