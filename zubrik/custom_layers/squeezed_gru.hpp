#pragma once

// A GRU between a grouped input projection to the hidden size and an optional
// grouped output projection, each optionally followed by ReLU. The recurrent
// state is kept from one call to the next.

#include <cstddef>
#include <optional>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/grouped_linear.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/gru.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

struct SqueezedGruConfig {
  bool has_output = false;
  std::size_t output_size = 0;  // read only when has_output
  std::size_t num_layers = 1;   // 1 or 2
  std::size_t linear_groups = 1;
  bool batch_first = true;
  bool linear_act = true;  // ReLU after each projection
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
};

class SqueezedGru {
 public:
  // Refers to the record's tensors, which must outlive the layer. Asserts on
  // a missing group entry, GRU layer, GRU bias or output record, and on a
  // layer count outside 1 .. 2.
  SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params);

  // Input [rows, input_size] or [B, T, input_size] (consumed); result in the
  // heap arena with the input's leading axes and output_size (with an output
  // projection) or hidden_size values. The first call takes the state from
  // the persistent arena, zeroed; later calls must keep its rank and batch size.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input);

  // The kept state, [num_layers, H] or [num_layers, B, H]; absent until the
  // first forward. Reset by filling it with 0.0 in place.
  tensor::OptionalTensor& state() { return state_; }
  const tensor::OptionalTensor& state() const { return state_; }

  const layers::Gru& gru() const { return gru_; }

 private:
  GroupedLinear input_;
  layers::Gru gru_;
  std::optional<GroupedLinear> output_;
  tensor::OptionalTensor state_;
  bool linear_act_;
};

}  // namespace zubrik::custom_layers
