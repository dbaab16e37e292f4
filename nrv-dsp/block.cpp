/*
 * Copies and scales blocks through channel(), which checks the index and limits each span to the
 * block's frames, so samples beyond them are not touched.
 */
#include "nrv-dsp/block.hpp"

#include <algorithm>

#include "zubrik/assert.hpp"

namespace nrv_dsp::block {

// A const view still gives writable samples, which is how the functions below write through const
// references.
std::span<float> PlanarBlock::channel(std::size_t c) const {
  NRV_ASSERT(c < num_channels_, "channel %zu of a block with %u channels", c, unsigned{num_channels_});
  return {channels_[c], num_frames_};
}

void copy(const PlanarBlock& src, const PlanarBlock& dst) {
  // Checked first, since a shorter destination would be written past its end.
  NRV_ASSERT(src.num_channels() == dst.num_channels() && src.num_frames() == dst.num_frames(),
             "block copy between shapes %ux%zu and %ux%zu", unsigned{src.num_channels()}, src.num_frames(),
             unsigned{dst.num_channels()}, dst.num_frames());
  for (std::size_t c = 0; c < src.num_channels(); ++c) std::ranges::copy(src.channel(c), dst.channel(c).begin());
}

void apply_gain(const PlanarBlock& block, float gain) {
  if (gain == 1.0f) return;
  for (std::size_t c = 0; c < block.num_channels(); ++c) {
    for (float& x : block.channel(c)) x = x * gain;
  }
}

}  // namespace nrv_dsp::block
