#include <algorithm>
#include <utility>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor {

namespace {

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
constexpr std::size_t kUntiledSide = 64;

// dst[j1][j0][rest] = src[j0][j1][rest], one recursion level per axis of src.
struct StridedTranspose {
  const Tensor& src;
  Tensor& dst;
  std::size_t rank;
  std::array<std::size_t, MAX_RANK> size{};
  std::array<std::size_t, MAX_RANK> src_stride{};
  std::array<std::size_t, MAX_RANK> dst_stride{};

  void run(std::size_t axis, std::size_t from, std::size_t to) const {
    if (axis == rank) {
      NRV_ASSERT(from < src.len(), "transpose read at %zu beyond length %zu", from, src.len());
      NRV_ASSERT(to < dst.len(), "transpose write at %zu beyond length %zu", to, dst.len());
      dst.data()[to] = src.data()[from];
      return;
    }
    for (std::size_t i = 0; i < size[axis]; ++i) {
      run(axis + 1, from + i * src_stride[axis], to + i * dst_stride[axis]);
    }
  }
};

}  // namespace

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
    const std::size_t s = c + b * r;
    const std::size_t d = r + a * c;
    NRV_ASSERT(s < src.len(), "transpose read at %zu beyond length %zu", s, src.len());
    NRV_ASSERT(d < dst.len(), "transpose write at %zu beyond length %zu", d, dst.len());
    to[d] = from[s];
  };
  if (a > kUntiledSide || b > kUntiledSide) {
    for (std::size_t r0 = 0; r0 < a; r0 += kTile) {
      for (std::size_t c0 = 0; c0 < b; c0 += kTile) {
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

void transpose_copy_recursive(const Tensor& src, Tensor& dst) {
  const std::size_t rank = src.rank();
  NRV_ASSERT(rank >= 2 && rank <= MAX_RANK, "transpose of a tensor of rank %zu", rank);
  NRV_ASSERT(dst.rank() == rank, "transpose into a tensor of rank %zu from rank %zu", dst.rank(), rank);
  StridedTranspose walk{src, dst, rank};
  for (std::size_t i = 0; i < rank; ++i) {
    walk.size[i] = src.dim(i);
    walk.src_stride[i] = src.stride(i);
    walk.dst_stride[i] = dst.stride(i < 2 ? 1 - i : i);
  }
  walk.run(0, 0, 0);
}

}  // namespace zubrik::tensor::ops
