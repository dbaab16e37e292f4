#include <algorithm>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/strides.hpp"

namespace zubrik::tensor {

Tensor Tensor::broadcast_mul(const Tensor& other, arena::Arenas& arenas) const {
  Dims target{};
  for (std::size_t slot = 0; slot < MAX_RANK; ++slot) target[slot] = std::max(dims_[slot], other.dims()[slot]);
  const Strides a_strides = broadcast_strides(dims_, strides_, target);
  const Strides b_strides = broadcast_strides(other.dims(), other.strides(), target);
  Tensor out = arenas.heap.allocate_tensor(target);
  float* to = out.data();
  const float* b = other.data();
  std::size_t next = 0;
  for (IndexWalk wa(target, a_strides), wb(target, b_strides); !wa.done(); wa.next(), wb.next()) {
    NRV_ASSERT(wa.index() < len_, "index %zu out of range for tensor of length %zu", wa.index(), len_);
    NRV_ASSERT(wb.index() < other.len(), "index %zu out of range for tensor of length %zu", wb.index(),
               other.len());
    NRV_ASSERT(next < out.len(), "index %zu out of range for tensor of length %zu", next, out.len());
    to[next++] = data_[wa.index()] * b[wb.index()];
  }
  return out;
}

}  // namespace zubrik::tensor

namespace zubrik::tensor::ops {

void relu_in_place(Tensor& t) {
  float* x = t.data();
  // NaN fails the comparison and becomes 0.
  auto relu = [](float v) { return v > 0.0f ? v : 0.0f; };
  if (t.is_contiguous()) {
    kernels::active().relu(x, t.len());
    return;
  }
  for_each_read_index(t, [&](std::size_t i) { x[i] = relu(x[i]); });
}

}  // namespace zubrik::tensor::ops
