#pragma once

#include <cstdint>

#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

enum class Activation : std::uint8_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };

// "ReLU", "Sigmoid", "Tanh", "Linear"
const char* activation_name(Activation activation);

// In place over a tensor of rank 1 to 4, whatever its strides.
void sigmoid_in_place(tensor::Tensor& t);
void tanh_in_place(tensor::Tensor& t);
// Applies the kind to t in place (Linear does nothing).
void apply_activation(Activation activation, tensor::Tensor& t);

}  // namespace zubrik::layers
