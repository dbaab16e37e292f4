#pragma once

// Audio blocks: a planar view over channel arrays owned elsewhere, and an
// owned one-channel block. Only the first num_frames() samples of each
// channel belong to a block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nrv_dsp::block {

// The most channels a planar call may hand over as separate arrays.
inline constexpr std::uint16_t MAX_PLANAR_CHANNELS = 16;

// A view over num_channels channel arrays; the pointer array and the samples
// must outlive the view.
class PlanarBlock {
 public:
  PlanarBlock(float* const* channels, std::uint16_t num_channels, std::size_t num_frames)
      : channels_(channels), num_channels_(num_channels), num_frames_(num_frames) {}

  std::uint16_t num_channels() const { return num_channels_; }
  std::size_t num_frames() const { return num_frames_; }
  // The block's samples of channel c.
  std::span<float> channel(std::size_t c) const;

 private:
  float* const* channels_;
  std::uint16_t num_channels_;
  std::size_t num_frames_;
};

// One channel of samples, allocated once and zeroed.
class MonoBlock {
 public:
  MonoBlock() = default;
  explicit MonoBlock(std::size_t num_frames) : samples_(num_frames, 0.0f), channel_(samples_.data()) {}
  MonoBlock(MonoBlock&& other) noexcept { *this = std::move(other); }
  MonoBlock& operator=(MonoBlock&& other) noexcept {
    samples_ = std::move(other.samples_);
    channel_ = samples_.data();
    other.channel_ = other.samples_.data();
    return *this;
  }
  MonoBlock(const MonoBlock&) = delete;
  MonoBlock& operator=(const MonoBlock&) = delete;

  std::size_t num_frames() const { return samples_.size(); }
  std::span<float> samples() { return samples_; }
  std::span<const float> samples() const { return samples_; }
  // The block as a one-channel planar view.
  PlanarBlock planar() { return PlanarBlock(&channel_, 1, samples_.size()); }

 private:
  std::vector<float> samples_;
  float* channel_ = nullptr;
};

// dst = src, channel by channel; both blocks have the same shape.
void copy(const PlanarBlock& src, const PlanarBlock& dst);

// Multiplies every sample by gain; a gain of exactly 1 leaves the block untouched.
void apply_gain(const PlanarBlock& block, float gain);

}  // namespace nrv_dsp::block
