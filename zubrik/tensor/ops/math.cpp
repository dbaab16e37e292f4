/*
 * Multiplies two tensors with broadcasting into a new heap tensor, and clamps negative values to
 * zero in place. The product checks the last index of each operand before it starts, so its inner
 * loops run without checks. The clamp hands contiguous data to the active kernel table and visits
 * other layouts index by index.
 */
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
  // Slots are compared from the right-aligned dims: {1, 2, 1, 4} with {1, 1, 3, 1} gives {1, 2, 3,
  // 4}. The result is allocated with all four slots as its shape, whatever the operands' ranks.
  for (std::size_t slot = 0; slot < MAX_RANK; ++slot) target[slot] = std::max(dims_[slot], other.dims()[slot]);
  const Strides a_strides = broadcast_strides(dims_, strides_, target);
  const Strides b_strides = broadcast_strides(other.dims(), other.strides(), target);
  Tensor out = arenas.heap.allocate_tensor(target);
  if (has_no_elements(target)) return out;
  const std::size_t last_a = last_index(target, a_strides);
  const std::size_t last_b = last_index(target, b_strides);
  NRV_ASSERT(last_a < len_, "index %zu out of range for tensor of length %zu", last_a, len_);
  NRV_ASSERT(last_b < other.len(), "index %zu out of range for tensor of length %zu", last_b, other.len());
  NRV_ASSERT(out.numel() <= out.len(), "index %zu out of range for tensor of length %zu", out.numel() - 1, out.len());
  const float* a = data_;
  const float* b = other.data();
  float* to = out.data();
  for_each_run<3>(target, {a_strides, b_strides, out.strides()},
                  [&](const std::array<std::size_t, 3>& base, std::size_t n, const std::array<std::size_t, 3>& step) {
                    const float* x = a + base[0];
                    const float* y = b + base[1];
                    float* z = to + base[2];
                    // With unit steps the loop is a plain array product that the compiler can
                    // vectorise. Other runs need the strided form; a step of 0, for instance,
                    // rereads one element for the whole run.
                    if (step[0] == 1 && step[1] == 1 && step[2] == 1) {
                      for (std::size_t i = 0; i < n; ++i) z[i] = x[i] * y[i];
                    } else {
                      for (std::size_t i = 0; i < n; ++i) z[i * step[2]] = x[i * step[0]] * y[i * step[1]];
                    }
                  });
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
  // Applying relu twice gives the same value as once, so an element reached through more than one
  // index is still correct.
  for_each_read_index(t, [&](std::size_t i) { x[i] = relu(x[i]); });
}

}  // namespace zubrik::tensor::ops
