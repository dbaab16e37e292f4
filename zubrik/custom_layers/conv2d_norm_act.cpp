/*
 * The constructor settles padding, groups and the need for a pointwise stage from the
 * configuration. forward then runs padding, convolution, pointwise stage and normalisation,
 * skipping the absent ones, and applies the activation in place. Each stage's output replaces the
 * previous tensor, ending in the returned one.
 */
#include "zubrik/custom_layers/conv2d_norm_act.hpp"

#include <numeric>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using layers::Conv2d;
using tensor::Tensor;

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dNormActParams& params)
    : activation(config.activation) {
  const std::size_t kt = config.kernel_t;
  const std::size_t kf = config.kernel_f;
  if (config.time_pad) {
    NRV_ASSERT(config.lookahead < kt, "Conv2dNormAct time padding needs a lookahead below kernel_t, got %zu for %zu",
               config.lookahead, kt);
    // Kernel 3 with no lookahead gives top 2 and bottom 0, so T frames in give T frames out.
    const std::size_t top = kt - 1 - config.lookahead;
    const std::size_t bottom = config.lookahead;
    if (top != 0 || bottom != 0) padding = Padding4{0, 0, top, bottom};
  }
  NRV_ASSERT(config.dilation > 0, "Conv2dNormAct dilation must be at least 1");
  // Dilation 1 and kernel 3 give 1 per side, which keeps the width at stride 1.
  const std::size_t padding_w = config.fpad ? config.dilation + kf / 2 - 1 : 0;
  // From 2 to 64 channels this is 2 groups; from 1 channel it is 1, an ordinary convolution that
  // needs no pointwise mixing.
  const std::size_t groups = config.separable ? std::gcd(config.in_channels, config.out_channels) : std::size_t{1};
  const bool needs_pointwise = config.separable && groups != 1 && (kt != 1 || kf != 1);
  NRV_ASSERT(!needs_pointwise || params.pointwise.has_value(),
             "Conv2dNormAct is configured with a separable layer but no weights were provided");

  conv = Conv2d(params.conv, config.in_channels, config.out_channels, groups, {0, padding_w}, {1, config.dilation},
                {1, config.fstride}, {kt, kf});
  if (needs_pointwise) {
    pointwise = Conv2d(*params.pointwise, config.out_channels, config.out_channels, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1});
  }
  if (params.norm) norm = layers::BatchNorm2d(*params.norm, config.out_channels);
}

Tensor Conv2dNormAct::forward(arena::Arenas& arenas, Tensor input) const {
  Tensor y;
  if (padding) {
    const Padding4& p = *padding;
    Tensor xp = tensor::ops::pad2d(input, p[0], p[1], p[2], p[3], arenas);
    y = conv.forward(arenas, xp.view());
    xp.release();
  } else {
    y = conv.forward(arenas, std::move(input));
  }
  if (!pointwise.is_empty()) y = pointwise.forward(arenas, std::move(y));
  if (norm.is_present()) y = norm.forward(arenas, std::move(y));
  layers::apply_activation(activation, y);
  // Only the padding path still owns input here; the other path moved it into conv.
  if (padding) input.release();
  return y;
}

}  // namespace zubrik::custom_layers
