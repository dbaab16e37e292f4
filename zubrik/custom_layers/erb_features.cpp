/*
 * Turns the real and imaginary planes of a strided spectrum into power per bin, then multiplies by
 * the filterbank to get one value per frame and band, optionally in scaled decibels. Only index 0
 * of the first dimension is read.
 */
#include "zubrik/custom_layers/erb_features.hpp"

#include <cmath>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

Tensor erb_features(arena::Arenas& arenas, const Tensor& frames, const Tensor& erb_filterbank, bool log_erb) {
  NRV_ASSERT(frames.rank() == 4, "ERB features need a rank-4 input, got rank %zu", frames.rank());
  NRV_ASSERT(erb_filterbank.rank() >= 2, "ERB filterbank needs rank 2, got rank %zu", erb_filterbank.rank());
  const std::size_t bins = frames.dim(2);
  const std::size_t num_frames = frames.dim(3);
  const std::size_t plane = frames.stride(1);
  const std::size_t bin_stride = frames.stride(2);
  const std::size_t frame_stride = frames.stride(3);
  if (bins > 0 && num_frames > 0) {
    // Largest index the raw-pointer loop reads, so one check covers it all; sizes 2, 4, 3 with
    // strides 12, 3, 1 give 12 + 9 + 2 = 23. Zero sizes are skipped because the unsigned
    // subtraction would wrap.
    const std::size_t last = plane + (bins - 1) * bin_stride + (num_frames - 1) * frame_stride;
    NRV_ASSERT(frames.dim(1) >= 2 && last < frames.len(), "index %zu out of range for tensor of length %zu",
               last, frames.len());
  }

  Tensor power = arenas.stack.allocate_2d(num_frames, bins);
  const float* in = frames.data();
  float* p = power.data();
  for (std::size_t t = 0; t < num_frames; ++t) {
    for (std::size_t f = 0; f < bins; ++f) {
      const std::size_t i = f * bin_stride + t * frame_stride;
      const float re = in[i];
      const float im = in[plane + i];
      // Stored frame by frame, swapping the input's axes, so bins line up with the filterbank's
      // rows.
      p[t * bins + f] = re * re + im * im;
    }
  }

  Tensor features = arenas.heap.allocate_tensor({num_frames, erb_filterbank.dim(1)});
  tensor::ops::matmul_into(power, erb_filterbank, features);
  if (log_erb) {
    float* y = features.data();
    for (std::size_t i = 0; i < features.len(); ++i) {
      // The floor keeps a band with zero power from reaching log10(0).
      y[i] = (std::log10(y[i] + ERB_LOG_FLOOR) * 10.0f) / ERB_FEATURE_DIVISOR;
    }
  }
  features.unsqueeze();
  features.unsqueeze();
  power.release();
  return features;
}

}  // namespace zubrik::custom_layers
