/*
 * Folds a planar block to mono, limits samples and blends mono back into each channel in place.
 * Folding and blending share one shape check because their loops use the same frame index for both
 * blocks.
 */
#include "nrv-dsp/block_tools.hpp"

#include <algorithm>

#include "zubrik/assert.hpp"

namespace nrv_dsp::block_tools {

namespace {

void check_mono_of(const block::PlanarBlock& mono, const block::PlanarBlock& planar) {
  NRV_ASSERT(mono.num_channels() == 1, "mono block with %u channels", unsigned{mono.num_channels()});
  NRV_ASSERT(mono.num_frames() == planar.num_frames(), "mono block of %zu frames for a block of %zu frames",
             mono.num_frames(), planar.num_frames());
}

}  // namespace

void downmix_to_mono(const block::PlanarBlock& input, const block::PlanarBlock& mono) {
  check_mono_of(mono, input);
  const std::span<float> out = mono.channel(0);
  // The first channel seeds the sum, so whatever the output held before does not matter.
  std::ranges::copy(input.channel(0), out.begin());
  const std::size_t channels = input.num_channels();
  if (channels == 1) return;
  for (std::size_t c = 1; c < channels; ++c) {
    const std::span<const float> in = input.channel(c);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + in[i];
  }
  // A multiply by the f32 reciprocal, not a division: the rounding is part of the contract.
  const float r = 1.0f / static_cast<float>(channels);
  // For two channels r is exactly 0.5; for three it is already rounded before this multiply.
  for (float& x : out) x = x * r;
}

void clip(std::span<float> samples, float limit) {
  // max and min return their first operand when unordered, so a NaN passes.
  for (float& x : samples) x = std::min(std::max(x, -limit), limit);
}

void mix_wet_dry(const block::PlanarBlock& mono, const block::PlanarBlock& planar, float level) {
  // Returns before the shape check, so at level 0 the mono block may have any shape.
  if (level == 0.0f) return;
  check_mono_of(mono, planar);
  const std::span<const float> wet = mono.channel(0);
  // The weights add up to 1: level 0.6 with wet 1 and dry 0.5 gives 0.6 + 0.2 = 0.8.
  const float d = 1.0f - level;
  for (std::size_t c = 0; c < planar.num_channels(); ++c) {
    const std::span<float> dry = planar.channel(c);
    for (std::size_t i = 0; i < dry.size(); ++i) dry[i] = wet[i] * level + dry[i] * d;
  }
}

}  // namespace nrv_dsp::block_tools
