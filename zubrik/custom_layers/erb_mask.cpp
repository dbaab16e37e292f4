/*
 * Raises low band gains to a floor, spreads them over the frequency bins through the inverse
 * matrix and multiplies the spectrum by the result.
 */
#include "zubrik/custom_layers/erb_mask.hpp"

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

Tensor apply_erb_mask(arena::Arenas& arenas, const Tensor& spectrum, Tensor band_gains, const Tensor& erb_inverse) {
  NRV_ASSERT(spectrum.rank() == 4, "masked spectrum needs rank 4, got rank %zu", spectrum.rank());
  NRV_ASSERT(band_gains.is_contiguous(), "band gains must be contiguous");

  float* m = band_gains.data();
  for (std::size_t i = 0; i < band_gains.len(); ++i) {
    if (m[i] < ERB_MASK_FLOOR) m[i] = ERB_MASK_FLOOR;
  }
  // Dropping the two unit axes leaves [T, E] as the left matmul operand; the unsqueezes below put
  // them back for broadcasting.
  band_gains.squeeze(0);
  band_gains.squeeze(0);

  Tensor gains = arenas.stack.allocate_2d(spectrum.dim(2), spectrum.dim(3));
  tensor::ops::matmul_into(band_gains, erb_inverse, gains);
  gains.unsqueeze();
  gains.unsqueeze();
  Tensor product = spectrum.broadcast_mul(gains, arenas);
  gains.release();
  band_gains.release();
  return product;
}

}  // namespace zubrik::custom_layers
