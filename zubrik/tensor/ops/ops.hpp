#pragma once

// Tensor operations that write into a destination or allocate their result in
// a named arena. The in-place reinterpretations are members of Tensor.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor::ops {

using Axes = std::array<std::size_t, MAX_RANK>;
using TensorRefs = std::span<const Tensor* const>;

// dst (m x n) = lhs (m x k) x rhs (k x n) over the first two shape axes of each,
// with arbitrary strides; dst is never read.
void matmul_into(const Tensor& lhs, const Tensor& rhs, Tensor& dst);

// The dense kernel under matmul_into. Each pointer addresses element (0, 0) of its
// matrix; strides are signed element distances between rows and between columns.
// dst is never read; runs on the calling thread and never allocates.
void matmul_kernel(std::size_t m, std::size_t n, std::size_t k,
                   const float* lhs, std::ptrdiff_t lhs_row_stride, std::ptrdiff_t lhs_col_stride,
                   const float* rhs, std::ptrdiff_t rhs_row_stride, std::ptrdiff_t rhs_col_stride,
                   float* dst, std::ptrdiff_t dst_row_stride, std::ptrdiff_t dst_col_stride);

// dst (contiguous, shape[k] = src.shape[axes[k]]) receives src permuted.
void permute_copy(const Tensor& src, Tensor& dst, const Axes& axes);

// x = max(x, 0), NaN to 0.
void relu_in_place(Tensor& t);

// Concatenation of 1 to 8 tensors.
Dims concat_shape(TensorRefs inputs, std::size_t axis);
void concat_copy(Tensor& dst, TensorRefs inputs, std::size_t axis);
Tensor concat_last_axis(arena::Arenas& arenas, TensorRefs inputs);                   // heap
Tensor concat_on_axis(arena::Arenas& arenas, TensorRefs inputs, std::size_t axis);   // stack
inline Tensor concat_last_axis(arena::Arenas& arenas, std::initializer_list<const Tensor*> inputs) {
  return concat_last_axis(arenas, TensorRefs(inputs.begin(), inputs.size()));
}
inline Tensor concat_on_axis(arena::Arenas& arenas, std::initializer_list<const Tensor*> inputs,
                             std::size_t axis) {
  return concat_on_axis(arenas, TensorRefs(inputs.begin(), inputs.size()), axis);
}

// dst[j1][j0][rest] = src[j0][j1][rest].
void transpose_copy(const Tensor& src, Tensor& dst);
void transpose_copy_recursive(const Tensor& src, Tensor& dst);

// Zero-padded copy in the stack arena: width (slot 3) by left/right, height (slot 2) by top/bottom.
Tensor pad2d(const Tensor& t, std::size_t left, std::size_t right, std::size_t top, std::size_t bottom,
             arena::Arenas& arenas);

}  // namespace zubrik::tensor::ops
