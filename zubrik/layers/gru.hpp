#pragma once

// Gated recurrent unit: one layer advanced one time step over a batch of rows,
// and one or two stacked layers run over a sequence. Gate blocks along the 3H
// axis are ordered reset (r), update (z), candidate (n).

#include <array>
#include <cstddef>
#include <optional>

#include "zubrik/arena/arena.hpp"
#include "zubrik/layers/params.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

struct GruLayer {
  const tensor::Tensor* weight_ih = nullptr;  // [input_size, 3H], the right operand
  const tensor::Tensor* weight_hh = nullptr;  // [H, 3H], the right operand
  const tensor::Tensor* bias_ih = nullptr;    // [3H] or null
  const tensor::Tensor* bias_hh = nullptr;    // [3H] or null

  // Refers to the record's tensors, which must outlive the layer.
  static GruLayer from_params(const GruLayerParams& params);

  // Advances b rows one step: h [b, H] is updated in place from x [b, input_size].
  // The gate products are taken from the stack arena and returned before this returns.
  void step(std::size_t hidden_size, arena::StackArena& stack, tensor::Tensor& h, const tensor::Tensor& x) const;
};

struct GruForward {
  tensor::Tensor output;  // heap arena
  tensor::Tensor state;   // [num_layers, H] or [num_layers, B, H]
};

struct Gru {
  std::size_t num_layers = 0;  // 1 or 2
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
  std::array<std::optional<GruLayer>, MAX_GRU_LAYERS> layers;
  bool batch_first = false;

  // Input [T, input_size], or [B, T, input_size] (batch_first) / [T, B, input_size];
  // consumed. Without a state, a zeroed one is taken from the persistent arena;
  // a given state must match the input's rank and batch size. Returns the
  // output sequence (same layout as the input, H features) in the heap arena
  // and the updated state.
  GruForward forward(arena::Arenas& arenas, tensor::Tensor input, tensor::OptionalTensor state) const;
};

}  // namespace zubrik::layers
