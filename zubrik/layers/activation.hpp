#pragma once

#include <cstdint>

namespace zubrik::layers {

enum class Activation : std::uint8_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };

// "ReLU", "Sigmoid", "Tanh", "Linear"
const char* activation_name(Activation activation);

}  // namespace zubrik::layers
