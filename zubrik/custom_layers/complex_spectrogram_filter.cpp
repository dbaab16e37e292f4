/*
 * Sums, for each batch entry and low bin, the complex products of taps and history frames into a
 * zeroed heap tensor, reading both inputs through their strides so that sliced or permuted views
 * need no copy.
 */
#include "zubrik/custom_layers/complex_spectrogram_filter.hpp"

#include "zubrik/assert.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

namespace {

// Checks the flat offset against the buffer length, which keeps strided reads in bounds.
float at(const Tensor& t, std::size_t i0, std::size_t i1, std::size_t i2, std::size_t i3) {
  const auto& s = t.strides();
  const std::size_t index = i0 * s[0] + i1 * s[1] + i2 * s[2] + i3 * s[3];
  NRV_ASSERT(index < t.len(), "index %zu out of range for tensor of length %zu", index, t.len());
  return t.data()[index];
}

}  // namespace

Tensor complex_spectrogram_filter(arena::Arenas& arenas, const Tensor& taps, const Tensor& spectrum) {
  NRV_ASSERT(taps.rank() == 4, "deep-filter taps need rank 4, got rank %zu", taps.rank());
  NRV_ASSERT(spectrum.rank() == 4, "deep-filter spectrum needs rank 4, got rank %zu", spectrum.rank());
  const std::size_t batch = taps.dim(0);
  const std::size_t bins = taps.dim(2);
  const std::size_t order = taps.dim(3);

  Tensor out = arenas.heap.allocate_tensor({batch, 2, bins, 1});
  float* y = out.data();
  for (std::size_t i = 0; i < out.len(); ++i) y[i] = 0.0f;
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t f = 0; f < bins; ++f) {
      // Plane 1 starts bins floats after plane 0: with 96 bins, entry 0 and bin 5 land at 5 and
      // 101.
      const std::size_t re = (b * 2) * bins + f;
      const std::size_t im = re + bins;
      NRV_ASSERT(im < out.len(), "index %zu out of range for tensor of length %zu", im, out.len());
      for (std::size_t k = 0; k < order; ++k) {
        const float wr = at(taps, b, 0, f, k);
        const float wi = at(taps, b, 1, f, k);
        const float xr = at(spectrum, b, 0, f, k);
        const float xi = at(spectrum, b, 1, f, k);
        // For tap 1+2i and sample 3+4i this adds 3 - 8 = -5 and 6 + 4 = 10.
        y[re] = y[re] + ((wr * xr) - (wi * xi));
        y[im] = y[im] + ((wi * xr) + (wr * xi));
      }
    }
  }
  return out;
}

}  // namespace zubrik::custom_layers
