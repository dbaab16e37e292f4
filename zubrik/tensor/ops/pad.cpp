/*
 * Builds a copy of a tensor with zero margins around its last two axes, allocated in the stack
 * arena. Slots 0 to 2 are flattened into one count of rows, and each row is copied whole to its
 * shifted place. The branches differ only in how the margins are zeroed. Rows are taken
 * consecutively from storage, so the input must be contiguous.
 */
#include <algorithm>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor::ops {

Tensor pad2d(const Tensor& t, std::size_t left, std::size_t right, std::size_t top, std::size_t bottom,
             arena::Arenas& arenas) {
  const Dims& in = t.dims();
  Dims out_dims = in;
  out_dims[3] += left + right;
  out_dims[2] += top + bottom;
  Tensor out = arenas.stack.allocate(shape_of(out_dims, t.rank()));

  const std::size_t rows = in[0] * in[1] * in[2];
  const std::size_t height = in[2];
  const std::size_t width = in[3];
  const std::size_t out_height = out_dims[2];
  const std::size_t out_width = out_dims[3];
  const float* from = t.data();
  float* to = out.data();
  // The input is read in storage order; a row is `width` consecutive elements.
  auto copy_row = [&](std::size_t src, std::size_t dst) {
    NRV_ASSERT(src + width <= t.len(), "pad read [%zu, %zu) beyond length %zu", src, src + width, t.len());
    NRV_ASSERT(dst + width <= out.len(), "pad write [%zu, %zu) beyond length %zu", dst, dst + width, out.len());
    std::copy_n(from + src, width, to + dst);
  };

  if (top != 0 || bottom != 0) {
    // Whole margin rows lie above and below each plane, so everything is zeroed first and the rows
    // are copied over it; the reverse order would erase them.
    std::fill_n(to, out.len(), 0.0f);
    for (std::size_t row = 0; row < rows; ++row) {
      // A height of 0 makes rows 0, so this division is never reached with it.
      const std::size_t plane = row / height;
      const std::size_t h = row % height;
      // With height 2, width 3 and a margin of 1 on every side, row 3 is plane 1, h 1: it is read
      // at 9 and written at (1 * 4 + 1 + 1) * 5 + 1 = 31.
      copy_row(row * width, (plane * out_height + h + top) * out_width + left);
    }
  } else if (left == 1 && right == 1) {
    // Same result as the general branch below, with each one-element margin stored directly.
    for (std::size_t row = 0; row < rows; ++row) {
      float* line = to + row * out_width;
      line[0] = 0.0f;
      copy_row(row * width, row * out_width + 1);
      line[width + 1] = 0.0f;
    }
  } else {
    // Only the width grows: zero just the margins.
    for (std::size_t row = 0; row < rows; ++row) {
      float* line = to + row * out_width;
      std::fill_n(line, left, 0.0f);
      copy_row(row * width, row * out_width + left);
      std::fill_n(line + left + width, right, 0.0f);
    }
  }
  return out;
}

}  // namespace zubrik::tensor::ops
