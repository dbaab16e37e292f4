#include "processor/stream_layout.hpp"

#include <algorithm>
#include <numeric>

#include "nrv-dsp/stft/stft.hpp"

namespace processor {

namespace {

bool add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::size_t hop_at_rate(const ModelTiming& model, std::uint32_t sample_rate) {
  return nrv_dsp::stft::hop_len_for(sample_rate, model.sample_rate, model.num_bins);
}

zubrik::Result<StreamLayout, ConfigUnsupported> plan_stream(const ModelTiming& model, const StreamRequest& request) {
  if (request.sample_rate - MIN_SAMPLE_RATE > MAX_SAMPLE_RATE - MIN_SAMPLE_RATE) {
    return zubrik::fail(ConfigUnsupported{});
  }
  const std::size_t g = hop_at_rate(model, request.sample_rate);
  const std::size_t m = request.num_frames;
  if (request.num_channels == 0 || m == 0 || g == 0) return zubrik::fail(ConfigUnsupported{});

  StreamLayout layout{};
  layout.hop_len = g;
  // The most a call can leave in the input rings, plus a hop for short calls.
  layout.extra_buffering = (g - std::gcd(m, g)) + (request.variable_frames ? g : 0);
  bool fits = add(layout.extra_buffering, std::max(m, g), layout.ring_capacity);
  layout.input_latency = g > m ? layout.extra_buffering : 0;
  layout.output_latency = g > m ? 0 : layout.extra_buffering;

  // Network delay and the transform's one hop are matched by the dry delay;
  // the ring latency is shared by dry and enhanced samples.
  std::size_t network_delay = 0;
  fits = fits && mul(model.delay_hops, g, network_delay);
  fits = fits && add(network_delay, g, layout.dry_latency);
  fits = fits && add(layout.dry_latency, layout.extra_buffering, layout.output_delay);
  std::size_t three_hops = 0;
  fits = fits && mul(3, g, three_hops);
  fits = fits && add(three_hops, layout.output_delay, layout.dry_capacity);
  // Every per-channel buffer (rings, dry delay, the caller's samples) is at
  // most this long; all channels of it must be addressable in bytes.
  std::size_t channel_bytes = 0;
  std::size_t all_bytes = 0;
  fits = fits && mul(std::max(layout.ring_capacity, layout.dry_capacity), sizeof(float), channel_bytes);
  fits = fits && mul(channel_bytes, request.num_channels, all_bytes);
  if (!fits) return zubrik::fail(ConfigUnsupported{});
  return layout;
}

}  // namespace processor
