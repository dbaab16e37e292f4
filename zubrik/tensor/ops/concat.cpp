/*
 * Joins tensors end to end along one axis. The two entry points differ in where the result lives:
 * concat_last_axis allocates from the heap arena, concat_on_axis from the stack arena. Both go
 * through concat_into, which gets the result's dimensions from concat_shape, allocates, then lets
 * concat_copy fill the new tensor. The inputs are read in storage order without consulting their
 * strides, so they must be contiguous for the result to follow their shapes.
 */
#include <algorithm>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor::ops {

namespace {

constexpr std::size_t kMaxInputs = 8;

// Concatenation of `inputs` along `axis` into a tensor from `allocate(shape)`.
template <typename Allocate>
Tensor concat_into(TensorRefs inputs, std::size_t axis, Allocate&& allocate) {
  const Dims dims = concat_shape(inputs, axis);
  Tensor out = allocate(shape_of(dims, inputs[0]->rank()));
  concat_copy(out, inputs, axis);
  return out;
}

}  // namespace

// Sums the inputs' lengths along the axis and takes the other axes from the first input.
Dims concat_shape(TensorRefs inputs, std::size_t axis) {
  NRV_ASSERT(!inputs.empty() && inputs.size() <= kMaxInputs, "concatenation of %zu tensors", inputs.size());
  std::size_t total = 0;
  for (const Tensor* t : inputs) {
    NRV_ASSERT(t->rank() <= MAX_RANK, "concatenation of a tensor of rank %zu", t->rank());
    NRV_ASSERT(axis < t->rank(), "concatenation on axis %zu of a tensor of rank %zu", axis, t->rank());
    total += t->dim(axis);
  }
  Dims dims = inputs[0]->dims();
  // Dims are right-aligned in MAX_RANK slots, so axis 0 of a rank 3 tensor sits in slot 1.
  dims[MAX_RANK - inputs[0]->rank() + axis] = total;
  return dims;
}

void concat_copy(Tensor& dst, TensorRefs inputs, std::size_t axis) {
  const auto shape = dst.shape();
  NRV_ASSERT(axis < shape.size(), "concatenation on axis %zu of a tensor of rank %zu", axis, shape.size());
  std::size_t outer = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  std::size_t inner = 1;
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  std::size_t position = 0;
  for (std::size_t i = 0; i < outer; ++i) {
    for (const Tensor* t : inputs) {
      const std::size_t chunk = t->dim(axis) * inner;
      // Input i-th chunks are adjacent in each source but interleaved in dst. Joining [2, 3] and
      // [2, 1] on axis 1 gives chunks of 3 and 1, written at 0, 3, 4 and 7.
      const std::size_t start = i * chunk;
      NRV_ASSERT(start + chunk <= t->len(), "concatenation read [%zu, %zu) beyond length %zu", start,
                 start + chunk, t->len());
      NRV_ASSERT(position + chunk <= dst.len(), "concatenation write [%zu, %zu) beyond length %zu", position,
                 position + chunk, dst.len());
      std::copy_n(t->data() + start, chunk, dst.data() + position);
      position += chunk;
    }
  }
}

Tensor concat_last_axis(arena::Arenas& arenas, TensorRefs inputs) {
  // Must come before the rank is read from inputs[0] below; the check in concat_shape would run
  // too late.
  NRV_ASSERT(!inputs.empty(), "concatenation of no tensors");
  return concat_into(inputs, inputs[0]->rank() - 1,
                     [&](std::span<const std::size_t> shape) { return arenas.heap.allocate_tensor(shape); });
}

Tensor concat_on_axis(arena::Arenas& arenas, TensorRefs inputs, std::size_t axis) {
  NRV_ASSERT(!inputs.empty(), "concatenation of no tensors");
  return concat_into(inputs, axis,
                     [&](std::span<const std::size_t> shape) { return arenas.stack.allocate(shape); });
}

}  // namespace zubrik::tensor::ops
