/*
 * Holds the weights of the composite layers, nested from the records of the basic layers. Each
 * destructor gives up its members in declaration order, the reverse of what the language would do
 * by itself. An empty optional means that part is absent.
 */
#pragma once

// Parameter records of the composite layers.

#include <array>
#include <cstddef>
#include <optional>

#include "zubrik/layers/params.hpp"

namespace zubrik::custom_layers {

inline constexpr std::size_t MAX_LINEAR_GROUPS = 8;

struct GroupedLinearParams {
  NRV_RECORD_MOVES(GroupedLinearParams);
  ~GroupedLinearParams() {
    for (auto& layer : layers) layer.reset();
  }
  // GroupedLinear takes its group count from its config and does not read this one.
  std::size_t groups = 0;
  std::array<std::optional<layers::LinearParams>, MAX_LINEAR_GROUPS> layers;
};

struct SqueezedGruParams {
  NRV_RECORD_MOVES(SqueezedGruParams);
  ~SqueezedGruParams() {
    // Assigning an empty record drops the tensors held so far, as a plain member has no reset to
    // call.
    input = GroupedLinearParams{};
    gru = layers::GruParams{};
    output.reset();
  }
  GroupedLinearParams input;
  layers::GruParams gru;
  std::optional<GroupedLinearParams> output;
};

struct Conv2dNormActParams {
  NRV_RECORD_MOVES(Conv2dNormActParams);
  ~Conv2dNormActParams() {
    conv = layers::Conv2dParams{};
    pointwise.reset();
    norm.reset();
  }
  layers::Conv2dParams conv;
  std::optional<layers::Conv2dParams> pointwise;
  std::optional<layers::BatchNorm2dParams> norm;
};

struct Conv2dNormActPixelShuffleParams {
  NRV_RECORD_MOVES(Conv2dNormActPixelShuffleParams);
  ~Conv2dNormActPixelShuffleParams() {
    conv = layers::Conv2dParams{};
    pointwise.reset();
    norm = layers::BatchNorm2dParams{};
  }
  layers::Conv2dParams conv;
  std::optional<layers::Conv2dParams> pointwise;
  layers::BatchNorm2dParams norm;
};

}  // namespace zubrik::custom_layers
