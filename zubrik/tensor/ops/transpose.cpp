/*
 * Copies a tensor with its two leading axes swapped into a new tensor from either the stack or the
 * heap arena. fill_transposed picks the route: contiguous sources go to transpose_copy, others to
 * transpose_copy_recursive. The first handles rank 2 itself with indices computed from the shape
 * and passes higher ranks on to the second, which follows the strides of both tensors.
 */
#include <algorithm>
#include <utility>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor {

namespace {

// Swaps the first two real axes, not the last two: [2, 3, 4] becomes [3, 2, 4].
Dims transposed_dims(const Tensor& t) {
  NRV_ASSERT(t.rank() >= 2, "transpose of a tensor of rank %zu", t.rank());
  Dims dims = t.dims();
  const std::size_t lead = MAX_RANK - t.rank();
  std::swap(dims[lead], dims[lead + 1]);
  return dims;
}

Tensor fill_transposed(const Tensor& src, Tensor out) {
  if (src.is_contiguous()) {
    ops::transpose_copy(src, out);
  } else {
    ops::transpose_copy_recursive(src, out);
  }
  return out;
}

}  // namespace

Tensor Tensor::transpose(arena::StackArena& stack) const {
  return fill_transposed(*this, stack.allocate(shape_of(transposed_dims(*this), rank_)));
}

Tensor Tensor::transpose(arena::HeapArena& heap) const {
  return fill_transposed(*this, heap.allocate_tensor(shape_of(transposed_dims(*this), rank_)));
}

}  // namespace zubrik::tensor

namespace zubrik::tensor::ops {

namespace {

// Tiles keep both the rows read and the columns written in cache once a side
// outgrows it.
constexpr std::size_t kTile = 32;
// Tiling starts once either side exceeds this: 64 x 64 takes the plain loops, 65 x 10 the tiled
// ones.
constexpr std::size_t kUntiledSide = 64;

}  // namespace

// The rank 2 path ignores strides, so both src and dst must be contiguous there.
void transpose_copy(const Tensor& src, Tensor& dst) {
  if (src.rank() != 2) {
    transpose_copy_recursive(src, dst);
    return;
  }
  const std::size_t a = src.dim(0);
  const std::size_t b = src.dim(1);
  const float* from = src.data();
  float* to = dst.data();
  auto move = [&](std::size_t r, std::size_t c) {
    // For a 2 x 3 source, the element at row 0, column 2 is read at 2 + 3 * 0 = 2 and written at 0
    // + 2 * 2 = 4.
    const std::size_t s = c + b * r;
    const std::size_t d = r + a * c;
    NRV_ASSERT(s < src.len(), "transpose read at %zu beyond length %zu", s, src.len());
    NRV_ASSERT(d < dst.len(), "transpose write at %zu beyond length %zu", d, dst.len());
    to[d] = from[s];
  };
  if (a > kUntiledSide || b > kUntiledSide) {
    for (std::size_t r0 = 0; r0 < a; r0 += kTile) {
      for (std::size_t c0 = 0; c0 < b; c0 += kTile) {
        // The bounds are clamped so edge tiles may be partial: 70 rows give tiles starting at 0,
        // 32 and 64, the last holding 6 rows.
        for (std::size_t r = r0; r < std::min(r0 + kTile, a); ++r) {
          for (std::size_t c = c0; c < std::min(c0 + kTile, b); ++c) move(r, c);
        }
      }
    }
    return;
  }
  for (std::size_t r = 0; r < a; ++r) {
    for (std::size_t c = 0; c < b; ++c) move(r, c);
  }
}

// Works for any strides in src and dst, which is what lets it take views that are not contiguous.
void transpose_copy_recursive(const Tensor& src, Tensor& dst) {
  const std::size_t rank = src.rank();
  NRV_ASSERT(rank >= 2 && rank <= MAX_RANK, "transpose of a tensor of rank %zu", rank);
  NRV_ASSERT(dst.rank() == rank, "transpose into a tensor of rank %zu from rank %zu", dst.rank(), rank);
  // dst's walk over src with its two leading axes swapped: the trailing axes
  // stay innermost, so rows move as runs.
  const std::size_t lead = MAX_RANK - rank;
  Dims dims = src.dims();
  Strides from = src.strides();
  std::swap(dims[lead], dims[lead + 1]);
  // Dimensions and strides must be swapped together. A contiguous [2, 3, 4] source has strides 12,
  // 4, 1; it is walked as [3, 2, 4] with strides 4, 12, 1, so the runs of 4 stay consecutive.
  std::swap(from[lead], from[lead + 1]);
  if (has_no_elements(dims)) return;
  // Checking the last index on each side covers the whole walk, as copy_strided is given no
  // lengths to check against.
  const std::size_t last_read = last_index(dims, from);
  const std::size_t last_write = last_index(dims, dst.strides());
  NRV_ASSERT(last_read < src.len(), "transpose read at %zu beyond length %zu", last_read, src.len());
  NRV_ASSERT(last_write < dst.len(), "transpose write at %zu beyond length %zu", last_write, dst.len());
  copy_strided(src.data(), from, dst.data(), dst.strides(), dims);
}

}  // namespace zubrik::tensor::ops
