#pragma once

// Folding a planar hop to mono and spreading a mono hop back over the channels.

#include "nrv-dsp/block.hpp"

namespace nrv_dsp::block_tools {

// mono = mean of the input's channels; mono is one channel of the input's frame count.
void downmix_to_mono(const block::PlanarBlock& input, const block::PlanarBlock& mono);

// Clips every sample to [-limit, limit]; infinities become the limit, NaN stays NaN.
void clip(std::span<float> samples, float limit);

// Every channel of planar becomes mono x level + channel x (1 - level); a level of 0 touches nothing.
void mix_wet_dry(const block::PlanarBlock& mono, const block::PlanarBlock& planar, float level);

}  // namespace nrv_dsp::block_tools
