#pragma once

// The buffering that lets calls of any frame count meet hops of the model's
// duration at the caller's rate: ring sizes, their latencies and the total delay.

#include <cstddef>
#include <cstdint>

#include "zubrik/result.hpp"

namespace processor {

inline constexpr std::uint32_t MIN_SAMPLE_RATE = 8000;
inline constexpr std::uint32_t MAX_SAMPLE_RATE = 192000;

struct StreamRequest {
  std::uint32_t sample_rate;
  std::uint16_t num_channels;
  std::size_t num_frames;
  bool variable_frames;
};

struct ModelTiming {
  std::uint32_t sample_rate;
  std::uint32_t num_bins;
  std::uint32_t delay_hops;
};

struct StreamLayout {
  std::size_t hop_len;
  std::size_t extra_buffering;
  std::size_t ring_capacity;  // input and output rings alike
  std::size_t input_latency;
  std::size_t output_latency;
  std::size_t output_delay;
  std::size_t dry_capacity;
  std::size_t dry_latency;
};

// The request cannot be served: rate outside 8000..192000, no channels, no
// frames, a hop of 0, or sizes beyond the machine's word.
struct ConfigUnsupported {};

// The model hop (num_bins - 1 samples at the model rate) at another rate, as the transform computes it.
std::size_t hop_at_rate(const ModelTiming& model, std::uint32_t sample_rate);

zubrik::Result<StreamLayout, ConfigUnsupported> plan_stream(const ModelTiming& model, const StreamRequest& request);

}  // namespace processor
