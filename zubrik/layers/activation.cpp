#include "zubrik/layers/activation.hpp"

namespace zubrik::layers {

const char* activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  return "Unknown";
}

}  // namespace zubrik::layers
