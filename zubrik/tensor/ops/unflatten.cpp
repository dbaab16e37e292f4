/*
 * Splits one axis into two by rewriting the shape in place: axis 1 of [2, 12] with an inner size
 * of 4 gives [2, 3, 4].
 */
#include "zubrik/assert.hpp"
#include "zubrik/tensor/strides.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

void Tensor::unflatten(std::size_t axis, std::size_t inner) {
  NRV_ASSERT(axis < rank_, "unflatten of axis %zu of a tensor of rank %zu", axis, rank_);
  // The split adds an axis, so a tensor of rank 4 has no slot left for it.
  NRV_ASSERT(rank_ + 1 <= MAX_RANK, "unflatten of a tensor of rank %zu", rank_);
  NRV_ASSERT(inner != 0, "unflatten with an inner size of 0");
  std::array<std::size_t, MAX_RANK> shape{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < rank_; ++i) {
    if (i == axis) {
      shape[n++] = dim(i) / inner;
      shape[n++] = inner;
    } else {
      shape[n++] = dim(i);
    }
  }
  set_contiguous_shape(*this, std::span<const std::size_t>(shape.data(), n));
}

}  // namespace zubrik::tensor
