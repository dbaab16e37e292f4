/*
 * Reorders a tensor's axes, either as a view or as a copy. permute_view only rearranges dimensions
 * and strides, while permute allocates a stack tensor and has permute_copy fill it contiguously.
 * In both, axes[i] names the source axis that becomes axis i of the result.
 */
#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor {

namespace {

// Checks all MAX_RANK entries, so a tensor of lower rank still needs valid values in the entries
// it does not use.
void check_axes(const ops::Axes& axes) {
  for (std::size_t i = 0; i < MAX_RANK; ++i) {
    NRV_ASSERT(axes[i] < MAX_RANK, "permute axis %zu is %zu, above 3", i, axes[i]);
  }
}

}  // namespace

void Tensor::permute_view(const std::array<std::size_t, MAX_RANK>& axes) {
  check_axes(axes);
  const std::size_t lead = MAX_RANK - rank_;
  // The new layout is built in copies because dims_ and strides_ are still being read. Rank 3 dims
  // {1, 2, 3, 4} with axes starting 2, 0, 1 become {1, 4, 2, 3}.
  Dims dims = dims_;
  Strides strides = strides_;
  for (std::size_t i = 0; i < rank_; ++i) {
    NRV_ASSERT(axes[i] < rank_, "permute axis %zu is %zu for a tensor of rank %zu", i, axes[i], rank_);
    dims[lead + i] = dims_[lead + axes[i]];
    strides[lead + i] = strides_[lead + axes[i]];
  }
  set_layout(rank_, dims, strides);
}

Tensor Tensor::permute(const std::array<std::size_t, MAX_RANK>& axes, arena::Arenas& arenas) const {
  // Has to run before axes index dims_ below.
  check_axes(axes);
  NRV_ASSERT(rank_ == MAX_RANK, "permuted copy of a tensor of rank %zu", rank_);
  Tensor out = arenas.stack.allocate({dims_[axes[0]], dims_[axes[1]], dims_[axes[2]], dims_[axes[3]]});
  ops::permute_copy(*this, out, axes);
  return out;
}

}  // namespace zubrik::tensor

namespace zubrik::tensor::ops {

void permute_copy(const Tensor& src, Tensor& dst, const Axes& axes) {
  const std::size_t rank = src.rank();
  NRV_ASSERT(rank >= 1 && rank <= MAX_RANK, "internal error: entered unreachable code: ndim must be between 1 and 4");
  // Walking dst's shape with src's strides taken in axis order reads src permuted.
  const std::size_t lead = MAX_RANK - rank;
  // Slots ahead of the rank keep stride 0. A contiguous [2, 3] source with axes 1, 0 yields {0, 0,
  // 1, 3}, so filling a [3, 2] dst reads elements 0, 3, 1, 4, 2, 5.
  Strides strides{0, 0, 0, 0};
  for (std::size_t k = 0; k < rank; ++k) {
    NRV_ASSERT(axes[k] < rank, "permute axis %zu is %zu for a tensor of rank %zu", k, axes[k], rank);
    strides[lead + k] = src.stride(axes[k]);
  }
  const Dims& d = dst.dims();
  if (has_no_elements(d)) return;
  const std::size_t count = d[0] * d[1] * d[2] * d[3];
  NRV_ASSERT(count <= dst.len(), "permute write of %zu elements beyond length %zu", count, dst.len());
  const std::size_t last = last_index(d, strides);
  NRV_ASSERT(last < src.len(), "permute read at %zu beyond length %zu", last, src.len());
  // The write strides are derived from dst's shape, not taken from dst, which is why the element
  // count is enough to bound the writes.
  copy_strided(src.data(), strides, dst.data(), contiguous_strides(d), d);
}

}  // namespace zubrik::tensor::ops
