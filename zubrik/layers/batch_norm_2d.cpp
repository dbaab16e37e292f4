/*
 * Normalises each channel with stored statistics, which stay unchanged. The formula (x - mean) /
 * sqrt(var + eps) * gamma + beta is folded into one factor and one offset per channel, then
 * applied plane by plane, through the active kernel where the plane is packed and element by
 * element where it is not.
 */
#include "zubrik/layers/batch_norm_2d.hpp"

#include <cmath>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"

namespace zubrik::layers {

using tensor::Tensor;

namespace {

// Parameter vectors are read in storage order.
float channel_value(const Tensor& v, std::size_t c, const char* name) {
  // The channel count comes from the input, so this catches a parameter vector that is too short
  // for it.
  NRV_ASSERT(c < v.len(), "BatchNorm2d %s holds %zu values, channel %zu requested", name, v.len(), c);
  return v.data()[c];
}

}  // namespace

BatchNorm2d::BatchNorm2d(const BatchNorm2dParams& params, std::size_t num_features_, float eps_)
    : weight(&params.weight),
      bias(&params.bias),
      running_mean(&params.running_mean),
      running_var(&params.running_var),
      num_features(num_features_),
      eps(eps_) {}

Tensor BatchNorm2d::forward(arena::Arenas& arenas, Tensor input) const {
  NRV_ASSERT(is_present(), "BatchNorm2d forward without parameters");
  NRV_ASSERT(input.rank() == 4, "BatchNorm2d expects a 4D input, got rank %zu", input.rank());
  const auto shape = input.shape();
  const std::size_t batch = shape[0];
  const std::size_t channels = shape[1];
  const std::size_t height = shape[2];
  const std::size_t width = shape[3];
  Tensor out = arenas.heap.allocate_tensor(shape);
  const float* x = input.data();
  const auto& st = input.strides();
  float* y = out.data();
  const std::size_t plane = height * width;
  // Finds the furthest element the strides address. An empty tensor is skipped because extent - 1
  // would wrap at 0. For [1, 2, 3, 4] with strides 24, 12, 4, 1 the reach is 12 + 8 + 3 = 23.
  if (out.len() > 0) {
    std::size_t reach = 0;
    for (std::size_t slot = 0; slot < 4; ++slot) reach += (input.dims()[slot] - 1) * st[slot];
    NRV_ASSERT(reach < input.len(), "BatchNorm2d input view reaches element %zu of %zu", reach, input.len());
  }
  const auto& kernels = tensor::ops::kernels::active();
  for (std::size_t c = 0; c < channels; ++c) {
    const float gamma = channel_value(*weight, c, "weight");
    const float beta = channel_value(*bias, c, "bias");
    const float mean = channel_value(*running_mean, c, "running_mean");
    const float var = channel_value(*running_var, c, "running_var");
    // Leaving eps aside, gamma 2, var 4, mean 3 and beta 1 give s = 1 and shift = -2, so x = 5
    // becomes 3.
    const float s = (1.0f / std::sqrt(var + eps)) * gamma;
    const float shift = beta - mean * s;
    for (std::size_t n = 0; n < batch; ++n) {
      float* dst = y + (n * channels + c) * plane;
      // Only the plane itself has to be packed; batch and channel strides may be anything, and the
      // row stride is irrelevant for a single row.
      if ((height == 1 || st[2] == width) && st[3] == 1) {
        kernels.scale_shift(x + n * st[0] + c * st[1], dst, plane, s, shift);
        continue;
      }
      for (std::size_t h = 0; h < height; ++h) {
        const std::size_t base = n * st[0] + c * st[1] + h * st[2];
        for (std::size_t w = 0; w < width; ++w) dst[h * width + w] = x[base + w * st[3]] * s + shift;
      }
    }
  }
  input.release();
  return out;
}

}  // namespace zubrik::layers
