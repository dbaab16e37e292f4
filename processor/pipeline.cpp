// One processing call: caller samples into the input rings, every whole hop
// through the enhanced path (or only the dry delay), processed hops out of the
// output rings back into the caller's buffer.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nrv-dsp/block_tools.hpp"
#include "nrv-dsp/convert.hpp"
#include "processor/processor.hpp"

using nrv_dsp::block::PlanarBlock;

namespace processor {

namespace {

constexpr float SPEECH_GATE_RAMP_SECONDS = 0.03f;

// The deep filter's taps grow with the input, so its output grows with the
// square of it: from about 1e19 the enhanced spectrum overflows f32 (further
// up the band powers and the transforms do too) and the output turns
// non-finite. Clipping the hop keeps every stage finite and leaves any sample
// format's full scale (2^23 for 24-bit integers) untouched.
constexpr float ENHANCED_PATH_LIMIT = 16777216.0f;

// The channels' mean, as the enhanced path takes it; the mean of channels
// near the f32 maximum overflows, and clipping turns that back into the limit.
void downmix_clipped(const PlanarBlock& work, nrv_dsp::block::MonoBlock& mono) {
  nrv_dsp::block_tools::downmix_to_mono(work, mono.planar());
  nrv_dsp::block_tools::clip(mono.samples(), ENHANCED_PATH_LIMIT);
}

}  // namespace

SpeechGate::SpeechGate(std::uint32_t sample_rate, std::size_t hop, float blend_value)
    : vad(sample_rate, hop),
      ramp_samples(nrv_dsp::convert::saturating_cast<std::int32_t>(
          std::roundf(SPEECH_GATE_RAMP_SECONDS * static_cast<float>(sample_rate)))),
      blend(blend_value) {
  coefficient = std::pow(0.01f, 1.0f / static_cast<float>(ramp_samples));
}

void SpeechGate::process(std::span<float> enhanced, std::span<const float> dry_mono) {
  vad.process_frame(enhanced);
  target = vad.speech_detected() ? 1.0f : 0.0f;
  countdown = ramp_samples;
  for (std::size_t i = 0; i < enhanced.size(); ++i) {
    enhanced[i] = blend * enhanced[i] + (1.0f - blend) * dry_mono[i];
  }
  for (float& x : enhanced) {
    if (countdown > 0) {
      --countdown;
      gain = countdown == 0 ? target : gain * coefficient + (1.0f - coefficient) * target;
    }
    x = x * gain;
  }
}

}  // namespace processor

// How a call's samples are laid out in the caller's memory.
struct NrvProcessor::CallerBuffer {
  enum class Layout { Interleaved, Planar };
  Layout layout;
  float* interleaved;
  float* const* planar;
  std::uint16_t num_channels;
  std::size_t num_frames;

  // A host's float* need not be aligned to 4, so its samples are moved as
  // bytes: memcpy and memset have no alignment requirement. All-zero bytes are 0.0f.
  void zero() const {
    if (num_frames == 0) return;
    if (layout == Layout::Interleaved) {
      std::memset(interleaved, 0, std::size_t{num_channels} * num_frames * sizeof(float));
    } else {
      for (std::size_t c = 0; c < num_channels; ++c) std::memset(planar[c], 0, num_frames * sizeof(float));
    }
  }

  // Caller's sample i of channel c, in bytes.
  unsigned char* sample(std::size_t c, std::size_t i) const {
    float* base = layout == Layout::Interleaved ? interleaved : planar[c];
    const std::size_t index = layout == Layout::Interleaved ? i * num_channels + c : i;
    return reinterpret_cast<unsigned char*>(base) + index * sizeof(float);
  }
  void read_into(const PlanarBlock& block) const {
    if (num_frames == 0) return;
    for (std::size_t c = 0; c < num_channels; ++c) {
      const auto channel = block.channel(c);
      if (layout == Layout::Planar) {
        std::memcpy(channel.data(), sample(c, 0), num_frames * sizeof(float));
        continue;
      }
      for (std::size_t i = 0; i < num_frames; ++i) std::memcpy(&channel[i], sample(c, i), sizeof(float));
    }
  }
  void write_from(const PlanarBlock& block) const {
    if (num_frames == 0) return;
    for (std::size_t c = 0; c < num_channels; ++c) {
      const auto channel = block.channel(c);
      if (layout == Layout::Planar) {
        std::memcpy(sample(c, 0), channel.data(), num_frames * sizeof(float));
        continue;
      }
      for (std::size_t i = 0; i < num_frames; ++i) std::memcpy(sample(c, i), &channel[i], sizeof(float));
    }
  }
};

NrvErrorCode NrvProcessor::process_interleaved(float* samples, std::uint16_t num_channels, std::size_t num_frames) {
  CallerBuffer buffer{CallerBuffer::Layout::Interleaved, samples, nullptr, num_channels, num_frames};
  return process(buffer);
}

NrvErrorCode NrvProcessor::process_planar(float* const* channels, std::uint16_t num_channels,
                                          std::size_t num_frames) {
  if (num_channels > processor::MAX_PLANAR_CHANNELS) return NRV_AUDIO_CONFIG_UNSUPPORTED;
  CallerBuffer buffer{CallerBuffer::Layout::Planar, nullptr, channels, num_channels, num_frames};
  return process(buffer);
}

void NrvProcessor::apply_vad_settings() {
  // Re-deriving clears the detector's history, so only a changed setting (or
  // a fresh initialisation) does it; otherwise hold and minimum run act across calls.
  const processor::VadSettings settings = vad_state_->settings();
  if (applied_vad_settings_ == settings) return;
  vad_.configure(settings.speech_hold_duration, settings.minimum_speech_duration, settings.sensitivity);
  applied_vad_settings_ = settings;
}

NrvErrorCode NrvProcessor::process(CallerBuffer& buffer) {
  if (!initialized_) return NRV_PROCESSOR_NOT_INITIALIZED;
  const float level = parameters_->enhancement_level.load(std::memory_order_relaxed);
  const float voice_gain = parameters_->voice_gain.load(std::memory_order_relaxed);
  apply_vad_settings();
  const bool active = level > 0.0f || vad_state_->enabled.load(std::memory_order_relaxed);

  const std::size_t n = buffer.num_frames;
  const bool frames_fit = variable_frames_ ? n <= num_frames_ : n == num_frames_;
  if (!frames_fit || buffer.num_channels != num_channels_) {
    buffer.zero();
    return NRV_AUDIO_CONFIG_MISMATCH;
  }

  // A planar copy of the caller's samples, whatever their layout and alignment.
  const PlanarBlock caller = caller_scratch_.block(n);
  buffer.read_into(caller);

  if (!input_buffers_.push_block(caller)) {
    buffer.zero();
    return NRV_AUDIO_CONFIG_MISMATCH;
  }
  const PlanarBlock work = work_block_.block();
  while (input_buffers_.occupied_frames() >= hop_len_) {
    input_buffers_.pop_block(work);
    process_hop(active, level, voice_gain);
    if (!output_buffers_.push_block(work)) {
      buffer.zero();
      return NRV_AUDIO_CONFIG_MISMATCH;
    }
  }
  if (output_buffers_.occupied_frames() < n || !output_buffers_.pop_block(caller)) {
    buffer.zero();
    return NRV_AUDIO_CONFIG_MISMATCH;
  }

  buffer.write_from(caller);
  return NRV_SUCCESS;
}

void NrvProcessor::process_hop(bool active, float level, float voice_gain) {
  const PlanarBlock work = work_block_.block();
  if (!active) {
    dry_delay_.process(work);
    return;
  }
  const auto mono = mono_.samples();
  const auto scratch = mono_scratch_.samples();
  processor::downmix_clipped(work, mono_);
  dry_delay_.process(work);
  stft_.forward(mono, spectrum_);
  runner_.process(spectrum_);
  stft_.inverse(spectrum_, mono);

  std::copy(mono.begin(), mono.end(), scratch.begin());
  level_gate_.process(scratch);
  vad_.process_frame(scratch);
  vad_state_->speech_detected.store(vad_.speech_detected(), std::memory_order_relaxed);

  if (speech_gate_) {
    processor::downmix_clipped(work, mono_scratch_);
    speech_gate_->process(mono, scratch);
  }
  nrv_dsp::block::apply_gain(mono_.planar(), voice_gain);
  nrv_dsp::block_tools::mix_wet_dry(mono_.planar(), work, level);
}
