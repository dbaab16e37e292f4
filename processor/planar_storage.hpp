#pragma once

// Owned samples of several channels, handed out as planar block views.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nrv-dsp/block.hpp"

namespace processor {

class PlanarStorage {
 public:
  // channels x frames zeros; the old samples are released.
  void resize(std::uint16_t channels, std::size_t frames) {
    samples_.assign(std::size_t{channels} * frames, 0.0f);
    pointers_.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) pointers_[c] = samples_.data() + c * frames;
    channels_ = channels;
    frames_ = frames;
  }

  nrv_dsp::block::PlanarBlock block() const { return block(frames_); }
  // The first frames samples of every channel.
  nrv_dsp::block::PlanarBlock block(std::size_t frames) const {
    return nrv_dsp::block::PlanarBlock(pointers_.data(), channels_, frames);
  }
  std::uint16_t num_channels() const { return channels_; }
  std::size_t num_frames() const { return frames_; }

 private:
  std::vector<float> samples_;
  std::vector<float*> pointers_;
  std::uint16_t channels_ = 0;
  std::size_t frames_ = 0;
};

}  // namespace processor
