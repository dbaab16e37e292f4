#pragma once

// Layout helpers shared by the tensor operations.

#include <cstddef>
#include <span>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

// Strides that read a tensor of `dims` as one of `target` dims: a slot of
// size 1 repeats its element (stride 0), a matching slot keeps its stride.
inline Strides broadcast_strides(const Dims& dims, const Strides& strides, const Dims& target) {
  Strides out{};
  for (std::size_t slot = 0; slot < MAX_RANK; ++slot) {
    if (dims[slot] == target[slot]) {
      out[slot] = strides[slot];
    } else {
      NRV_ASSERT(dims[slot] == 1, "Cannot broadcast dimension %zu: original=%zu target=%zu", slot, dims[slot],
                 target[slot]);
      out[slot] = 0;
    }
  }
  return out;
}

// Gives a tensor a new shape over the same elements, with contiguous strides.
inline void set_contiguous_shape(Tensor& t, std::span<const std::size_t> shape) {
  const Dims dims = dims_from_shape(shape);
  t.set_layout(shape.size(), dims, contiguous_strides(dims));
}

// The last `rank` entries of a four-slot dims array.
inline std::span<const std::size_t> shape_of(const Dims& dims, std::size_t rank) {
  return std::span<const std::size_t>(dims).last(rank);
}

}  // namespace zubrik::tensor
