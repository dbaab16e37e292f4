/*
 * Runs one or two recurrent layers over a whole sequence, one time step after another. forward
 * brings the input to time-major order, works on a stack copy of the state, and calls step once
 * per layer and time step; step rewrites that layer's rows of the copy in place, and each new row
 * set is also written to the output. A finished layer stores its last state in the state tensor,
 * and its output sequence becomes the next layer's input. At the end the output returns to the
 * caller's axis order.
 */
#include "zubrik/layers/gru.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::SLICE_END;
using tensor::SliceRange;
using tensor::Tensor;

namespace {

// Must run before add_bias_rows, which reads n values straight from data() and looks at no stride.
void check_bias(const Tensor& bias, std::size_t n) {
  NRV_ASSERT(bias.numel() == n && bias.is_contiguous() && bias.len() >= n,
             "GRU bias must hold %zu contiguous values, has %zu", n, bias.numel());
}

// Adds bias[i] to every row's element i of a contiguous [rows, n] tensor.
void add_bias_rows(Tensor& gates, const Tensor& bias) {
  const std::size_t n = gates.dim(1);
  const float* b = bias.data();
  for (std::size_t row = 0; row < gates.dim(0); ++row) {
    float* g = gates.data() + row * n;
    for (std::size_t i = 0; i < n; ++i) g[i] = g[i] + b[i];
  }
}

// Entry i of a rank-2 or rank-3 tensor, without its leading axis: [1, width]
// for rank 2, [B, width] for rank 3. Borrowed, with the source's strides.
Tensor entry_view(const Tensor& t, std::size_t i) {
  const auto at = static_cast<std::int64_t>(i);
  if (t.rank() == 2) return t.slice_view({SliceRange{at, at + 1}, SliceRange{0, SLICE_END}});
  Tensor v = t.slice_view({SliceRange{at, at + 1}, SliceRange{0, SLICE_END}, SliceRange{0, SLICE_END}});
  // The slice still has rank 3 with a leading axis of size 1. Relabelling it as rank 2 drops that
  // axis without moving data, so writes through the view reach the source tensor.
  const tensor::Strides& s = v.strides();
  v.set_layout(2, tensor::Dims{1, 1, v.dims()[2], v.dims()[3]}, tensor::Strides{s[1], s[1], s[2], s[3]});
  return v;
}

// A stack copy of a contiguous tensor, moved as one block.
Tensor stack_copy(const Tensor& t, arena::StackArena& stack) {
  NRV_ASSERT(t.is_contiguous() && t.len() >= t.numel(), "GRU copies only contiguous tensors");
  Tensor copy = stack.allocate(t.shape());
  std::copy_n(t.data(), t.numel(), copy.data());
  return copy;
}

// Batch-first <-> time-major: a copy with the first two axes swapped, in the
// given arena, after which the source is released; or the tensor itself.
template <typename Arena>
Tensor swap_leading_axes_if(bool swap, Tensor t, Arena& arena) {
  if (!swap) return t;
  Tensor swapped = t.transpose(arena);
  t.release();
  return swapped;
}

}  // namespace

GruLayer GruLayer::from_params(const GruLayerParams& params) {
  return GruLayer{
      .weight_ih = &params.weight_ih,
      .weight_hh = &params.weight_hh,
      .bias_ih = params.bias_ih ? &*params.bias_ih : nullptr,
      .bias_hh = params.bias_hh ? &*params.bias_hh : nullptr,
  };
}

void GruLayer::step(std::size_t hidden_size, arena::StackArena& stack, Tensor& h, const Tensor& x) const {
  const std::size_t H = hidden_size;
  const std::size_t n3 = 3 * H;
  const std::size_t rows = x.dim(0);
  // The product kernel trusts its operand shapes, so check them here.
  NRV_ASSERT(weight_ih->rank() == 2 && weight_ih->dim(0) == x.dim(1) && weight_ih->dim(1) == n3,
             "GRU input-hidden weight %s does not fit input width %zu and hidden size %zu",
             tensor::format_shape(weight_ih->shape()).c_str(), x.dim(1), H);
  NRV_ASSERT(weight_hh->rank() == 2 && weight_hh->dim(0) == H && weight_hh->dim(1) == n3,
             "GRU hidden-hidden weight %s does not fit hidden size %zu",
             tensor::format_shape(weight_hh->shape()).c_str(), H);
  NRV_ASSERT(h.rank() == 2 && h.dim(0) == rows && h.dim(1) == H, "GRU state %s does not fit %zu rows of %zu units",
             tensor::format_shape(h.shape()).c_str(), rows, H);

  // Both products are complete before the loop below overwrites h, so every gate of this step is
  // computed from the previous state.
  Tensor gi = stack.allocate_2d(rows, n3);
  tensor::ops::matmul_into(x, *weight_ih, gi);
  Tensor gh = stack.allocate_2d(rows, n3);
  tensor::ops::matmul_into(h, *weight_hh, gh);
  // Biases are added only as a pair; with either one null, neither is used.
  if (bias_ih != nullptr && bias_hh != nullptr) {
    check_bias(*bias_ih, n3);
    check_bias(*bias_hh, n3);
    add_bias_rows(gi, *bias_ih);
    add_bias_rows(gh, *bias_hh);
  }

  // h may be a view into a larger state tensor, so it is walked by its own strides, while gi and
  // gh are fresh blocks with rows n3 apart.
  const std::size_t h_row = h.stride(0);
  const std::size_t h_col = h.stride(1);
  for (std::size_t row = 0; row < rows; ++row) {
    const float* i_gates = gi.data() + row * n3;
    const float* h_gates = gh.data() + row * n3;
    float* state = h.data() + row * h_row;
    // The three gate blocks lie side by side in a row: with H = 4, unit 1 reads its reset gate at
    // 1, update gate at 5 and candidate at 9.
    for (std::size_t j = 0; j < H; ++j) {
      const float r = 1.0f / (expf(-(i_gates[j] + h_gates[j])) + 1.0f);
      const float z = 1.0f / (expf(-(i_gates[H + j] + h_gates[H + j])) + 1.0f);
      // The reset gate scales the hidden product after the multiplication, bias included, rather
      // than scaling h before it.
      const float n = tanhf(r * h_gates[2 * H + j] + i_gates[2 * H + j]);
      float& hj = state[j * h_col];
      // z is the share of the old state that is kept: z = 0.75, hj = 2 and n = -1 give 1.5 - 0.25
      // = 1.25.
      hj = z * hj + n * (1.0f - z);
    }
  }
  gh.release();
  gi.release();
}

GruForward Gru::forward(arena::Arenas& arenas, Tensor input, tensor::OptionalTensor state) const {
  const std::size_t rank = input.rank();
  NRV_ASSERT(rank == 2 || rank == 3, "Input must have 2 or 3 dimensions");
  NRV_ASSERT(num_layers >= 1 && num_layers <= MAX_GRU_LAYERS, "GRU needs 1 to %zu layers, has %zu",
             MAX_GRU_LAYERS, num_layers);
  const std::size_t H = hidden_size;

  // Time-major from here on: [T, width] or [T, B, width].
  const bool swap = rank == 3 && batch_first;
  Tensor cur = swap_leading_axes_if(swap, std::move(input), arenas.stack);
  const std::size_t T = cur.dim(0);
  const std::size_t B = rank == 3 ? cur.dim(1) : 1;

  if (!state) {
    const std::size_t n = rank == 3 ? num_layers * B * H : num_layers * H;
    float* values = arenas.persistent.allocate(n);
    std::fill(values, values + n, 0.0f);
    state = rank == 3 ? Tensor::borrowed(values, n, {num_layers, B, H}) : Tensor::borrowed(values, n, {num_layers, H});
  }
  // The state stays [num_layers, B, H] even for batch-first input, so B is compared with axis 1
  // after the swap.
  const bool state_fits = state->rank() == rank && state->is_contiguous() && state->dim(0) == num_layers &&
                          state->dim(rank - 1) == H && (rank == 2 || state->dim(1) == B);
  NRV_ASSERT(state_fits, "GRU state %s does not fit a rank-%zu input with batch size %zu",
             tensor::format_shape(state->shape()).c_str(), rank, B);

  Tensor h = stack_copy(*state, arenas.stack);
  Tensor out = rank == 3 ? arenas.heap.allocate_tensor({T, B, H}) : arenas.heap.allocate_tensor({T, H});

  for (std::size_t l = 0; l < num_layers; ++l) {
    NRV_ASSERT(l < MAX_GRU_LAYERS && layers[l].has_value(), "Layer parameters should be present");
    const GruLayer& layer = *layers[l];
    // A view into h, so each step's result is already in place as the starting state of the next.
    Tensor h_l = entry_view(h, l);
    for (std::size_t t = 0; t < T; ++t) {
      layer.step(H, arenas.stack, h_l, entry_view(cur, t));
      entry_view(out, t).copy_from(h_l);
    }
    entry_view(*state, l).copy_from(h_l);
    // The next layer overwrites out, so it reads from a copy. That input is H wide, which step
    // checks against the layer's weight_ih. After the last layer out is left as the result.
    if (l + 1 < num_layers) {
      Tensor next = stack_copy(out, arenas.stack);
      cur.release();
      cur = std::move(next);
    }
  }

  Tensor result = swap_leading_axes_if(swap, std::move(out), arenas.heap);
  // Without a swap or a second layer, cur is still the caller's input, which is consumed here.
  cur.release();
  h.release();
  return GruForward{std::move(result), std::move(*state)};
}

}  // namespace zubrik::layers
