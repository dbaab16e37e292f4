/*
 * Applies activation functions element by element in place. apply_activation picks the function
 * from the kind; sigmoid and tanh are scalar functions run through map_in_place, ReLU comes from
 * the tensor ops.
 */
#include "zubrik/layers/activation.hpp"

#include <cmath>

#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::Tensor;

namespace {

// Flat pass over contiguous storage, else the strided element walk.
template <typename F>
void map_in_place(Tensor& t, F f) {
  float* data = t.data();
  if (t.is_contiguous()) {
    const std::size_t n = t.len();
    for (std::size_t i = 0; i < n; ++i) data[i] = f(data[i]);
    return;
  }
  tensor::for_each_read_index(t, [&](std::size_t index) { data[index] = f(data[index]); });
}

float sigmoid(float x) {
  // Overflow needs no special case: a very negative x makes e infinite and the result 0. For x = 0
  // it is 1 / (1 + 1) = 0.5.
  const float e = std::exp(-x);
  return 1.0f / (e + 1.0f);
}

float tanh_via_exp(float x) {
  // Without the infinity test below, the quotient would be inf / inf, which is NaN. A NaN input
  // passes that test and stays NaN.
  const float p = std::exp(x);
  const float q = std::exp(-x);
  // One exponential overflows beyond |x| ~ 88.72, where tanh is +-1 in f32.
  if (std::isinf(p) || std::isinf(q)) return x > 0.0f ? 1.0f : -1.0f;
  return (p - q) / (p + q);
}

}  // namespace

const char* activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

void sigmoid_in_place(Tensor& t) { map_in_place(t, sigmoid); }

void tanh_in_place(Tensor& t) { map_in_place(t, tanh_via_exp); }

void apply_activation(Activation activation, Tensor& t) {
  switch (activation) {
    case Activation::ReLU: tensor::ops::relu_in_place(t); return;
    case Activation::Sigmoid: sigmoid_in_place(t); return;
    case Activation::Tanh: tanh_in_place(t); return;
    case Activation::Linear: return;
  }
  NRV_ASSERT(false, "unsupported activation %u", static_cast<unsigned>(activation));
}

}  // namespace zubrik::layers
