#pragma once

// Parameter records of the standard layers. Their tensors borrow the model
// file's data region; a record releases its tensors in field order.

#include <array>
#include <cstddef>
#include <optional>

#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

// Releases the listed tensors (plain or optional) in order; for records whose
// destruction order is part of their contract.
inline void release_in_order() {}
template <typename... Rest>
void release_in_order(tensor::Tensor& first, Rest&... rest);
template <typename... Rest>
void release_in_order(tensor::OptionalTensor& first, Rest&... rest);

template <typename... Rest>
void release_in_order(tensor::Tensor& first, Rest&... rest) {
  first.release();
  release_in_order(rest...);
}
template <typename... Rest>
void release_in_order(tensor::OptionalTensor& first, Rest&... rest) {
  if (first) first->release();
  release_in_order(rest...);
}

#define NRV_RECORD_MOVES(Record)             \
  Record() = default;                        \
  Record(Record&&) noexcept = default;        \
  Record& operator=(Record&&) noexcept = default

struct Conv2dParams {
  NRV_RECORD_MOVES(Conv2dParams);
  ~Conv2dParams() { release_in_order(weight, bias); }
  tensor::Tensor weight;  // [out, in/groups * kernel_h * kernel_w]
  tensor::OptionalTensor bias;
};

struct BatchNorm2dParams {
  NRV_RECORD_MOVES(BatchNorm2dParams);
  ~BatchNorm2dParams() { release_in_order(weight, bias, running_mean, running_var); }
  tensor::Tensor weight;
  tensor::Tensor bias;
  tensor::Tensor running_mean;
  tensor::Tensor running_var;
};

struct LinearParams {
  NRV_RECORD_MOVES(LinearParams);
  ~LinearParams() { release_in_order(weight, bias); }
  tensor::Tensor weight;  // [in, out], the right operand
  tensor::OptionalTensor bias;
};

struct GruLayerParams {
  NRV_RECORD_MOVES(GruLayerParams);
  ~GruLayerParams() { release_in_order(weight_ih, weight_hh, bias_ih, bias_hh); }
  tensor::Tensor weight_ih;  // [in, 3h]
  tensor::Tensor weight_hh;  // [h, 3h]
  tensor::OptionalTensor bias_ih;
  tensor::OptionalTensor bias_hh;
};

inline constexpr std::size_t MAX_GRU_LAYERS = 2;

struct GruParams {
  NRV_RECORD_MOVES(GruParams);
  ~GruParams() {
    for (auto& layer : layers) layer.reset();
  }
  std::size_t num_layers = 0;
  std::array<std::optional<GruLayerParams>, MAX_GRU_LAYERS> layers;
};

}  // namespace zubrik::layers
