/*
 * Sends a sequence through the input projection, the GRU and the optional output projection, and
 * carries the recurrent state between calls. The two build helpers check the records during
 * construction, so a missing part stops there and not in forward. forward hands one tensor from
 * stage to stage and lends the state to the GRU for the duration of the run, so calls on one
 * object must follow sequence order and must not overlap.
 */
#include "zubrik/custom_layers/squeezed_gru.hpp"

#include <utility>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

namespace {

layers::Gru build_gru(const SqueezedGruConfig& config, const layers::GruParams& params) {
  layers::Gru gru{
      .num_layers = config.num_layers,
      .input_size = config.hidden_size,
      .hidden_size = config.hidden_size,
      .layers = {},
      .batch_first = config.batch_first,
  };
  for (std::size_t l = 0; l < layers::MAX_GRU_LAYERS; ++l) {
    // Converts each layer present in the record, even past num_layers; the second loop checks just
    // the configured ones.
    if (params.layers[l]) gru.layers[l] = layers::GruLayer::from_params(*params.layers[l]);
  }
  // A GRU without layers would return an unwritten output.
  NRV_ASSERT(config.num_layers >= 1, "SqueezedGru needs at least one GRU layer");
  // The layer count from the config rules; the record's own count is not consulted.
  for (std::size_t l = 0; l < config.num_layers; ++l) {
    // Tested before params.layers[l] is indexed, so a configured count above the maximum stops
    // here instead of reading past the array.
    NRV_ASSERT(l < layers::MAX_GRU_LAYERS, "SqueezedGru supports at most %zu GRU layers, configured with %zu",
               layers::MAX_GRU_LAYERS, config.num_layers);
    const auto& layer = params.layers[l];
    NRV_ASSERT(layer.has_value(), "GruParams missing layer parameters");
    NRV_ASSERT(layer->bias_ih.has_value(), "GRU layer was configured with bias but no input-hidden bias was provided");
    NRV_ASSERT(layer->bias_hh.has_value(), "GRU layer was configured with bias but no hidden-hidden bias was provided");
  }
  return gru;
}

std::optional<GroupedLinear> build_output(const SqueezedGruConfig& config, const SqueezedGruParams& params) {
  if (!config.has_output) return std::nullopt;
  NRV_ASSERT(params.output.has_value(), "No weights provided for output GroupedLinear layer");
  return GroupedLinear(GroupedLinearConfig{config.hidden_size, config.output_size, config.linear_groups},
                       *params.output);
}

}  // namespace

SqueezedGru::SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params)
    : input_(GroupedLinearConfig{config.input_size, config.hidden_size, config.linear_groups}, params.input),
      gru_(build_gru(config, params.gru)),
      output_(build_output(config, params)),
      linear_act_(config.linear_act) {}

Tensor SqueezedGru::forward(arena::Arenas& arenas, Tensor input) {
  Tensor x = input_.forward(arenas, std::move(input));
  if (linear_act_) tensor::ops::relu_in_place(x);

  tensor::OptionalTensor state = std::move(state_);
  // Empties state_ whatever the move left in it, so no stale tensor stays behind while the GRU
  // holds the state.
  state_.reset();
  layers::GruForward run = gru_.forward(arenas, std::move(x), std::move(state));
  state_ = std::move(run.state);

  Tensor y = std::move(run.output);
  if (output_) {
    y = output_->forward(arenas, std::move(y));
    if (linear_act_) tensor::ops::relu_in_place(y);
  }
  return y;
}

}  // namespace zubrik::custom_layers
