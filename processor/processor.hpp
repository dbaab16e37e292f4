#pragma once

// The per-stream engine: ring buffers that decouple the caller's block size
// from the model hop, the dry delay, the transform, the model runner, the
// level-gated speech detector and the optional speech gate.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "model-runner/model_runner.hpp"
#include "nrv-dsp/block.hpp"
#include "nrv-dsp/processors/delay.hpp"
#include "nrv-dsp/processors/vad.hpp"
#include "nrv-dsp/ringbuffer/local.hpp"
#include "nrv-dsp/stft/stft.hpp"
#include "processor/level_gate.hpp"
#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "processor/planar_storage.hpp"
#include "processor/shared_state.hpp"
#include "zubrik/result.hpp"

namespace processor {

inline constexpr std::uint16_t MAX_PLANAR_CHANNELS = NRV_MAX_PLANAR_CHANNELS;
static_assert(MAX_PLANAR_CHANNELS == nrv_dsp::block::MAX_PLANAR_CHANNELS);

// Fades the enhanced signal in and out with a second, fixed detector; only
// for models that define a blend.
struct SpeechGate {
  SpeechGate(std::uint32_t sample_rate, std::size_t hop, float blend);

  // Blends the enhanced hop with the dry mono hop and applies the ramped gain.
  void process(std::span<float> enhanced, std::span<const float> dry_mono);

  nrv_dsp::processors::vad::VadProcessor vad;
  float gain = 0.0f;
  float target = 0.0f;
  float coefficient;
  std::int32_t countdown = 0;
  std::int32_t ramp_samples;
  float blend;
};

// Why a processor could not be built; the C ABI has no code of its own for either.
enum class CreateError {
  ArenaBlock,  // the arenas' block cannot be had
  NoModelHop,  // the model's own bins and rate give no hop
};

}  // namespace processor

struct NrvProcessor {
 public:
  static zubrik::Result<std::unique_ptr<NrvProcessor>, processor::CreateError> create(
      std::shared_ptr<const processor::ModelShared> model);
  ~NrvProcessor();
  NrvProcessor(const NrvProcessor&) = delete;
  NrvProcessor& operator=(const NrvProcessor&) = delete;

  // 0, or 4 for a configuration that cannot be served (the processor is then uninitialised).
  NrvErrorCode initialize(std::uint32_t sample_rate, std::uint16_t num_channels, std::size_t num_frames,
                          bool variable_frames);
  // 0, 3 or 5; samples holds num_frames frames of num_channels interleaved samples.
  NrvErrorCode process_interleaved(float* samples, std::uint16_t num_channels, std::size_t num_frames);
  // 0, 3, 4 or 5; channels holds num_channels pointers to num_frames samples each.
  NrvErrorCode process_planar(float* const* channels, std::uint16_t num_channels, std::size_t num_frames);

  const std::shared_ptr<processor::SharedVadState>& vad_state() const { return vad_state_; }

  bool initialized() const { return initialized_; }
  std::size_t num_frames() const { return num_frames_; }
  std::size_t hop_len() const { return hop_len_; }
  std::size_t extra_buffering() const { return extra_buffering_; }
  bool variable_frames() const { return variable_frames_; }
  std::size_t output_delay() const { return output_delay_; }
  float enhancement_level() const;
  const nrv_dsp::ringbuffer::PlanarRingbuf& input_buffers() const { return input_buffers_; }
  const nrv_dsp::ringbuffer::PlanarRingbuf& output_buffers() const { return output_buffers_; }
  const nrv_dsp::processors::delay::Delay& dry_delay() const { return dry_delay_; }
  const nrv_dsp::stft::Stft& stft() const { return stft_; }
  const nrv_dsp::processors::vad::VadProcessor& vad() const { return vad_; }
  const std::optional<processor::SpeechGate>& speech_gate() const { return speech_gate_; }
  const model_runner::ModelRunner& runner() const { return runner_; }

 private:
  struct CallerBuffer;

  NrvProcessor(std::shared_ptr<const processor::ModelShared> model, model_runner::ModelRunner runner,
               std::shared_ptr<processor::ProcessorParameters> parameters, std::size_t model_hop);

  NrvErrorCode process(CallerBuffer& buffer);
  void apply_vad_settings();
  void process_hop(bool active, float level, float voice_gain);

  // Declared first so that it is released last: everything below may point into the model.
  std::shared_ptr<const processor::ModelShared> model_;
  nrv_dsp::ringbuffer::PlanarRingbuf input_buffers_;
  nrv_dsp::ringbuffer::PlanarRingbuf output_buffers_;
  processor::PlanarStorage work_block_;
  std::size_t num_frames_ = 0;
  std::uint16_t num_channels_ = 0;
  std::size_t hop_len_ = 0;
  std::size_t extra_buffering_ = 0;
  bool variable_frames_ = false;
  nrv_dsp::processors::delay::Delay dry_delay_;
  nrv_dsp::stft::Stft stft_;
  std::vector<std::complex<float>> spectrum_;
  nrv_dsp::processors::vad::VadProcessor vad_;
  // The settings the detector last derived its counts from; none after initialisation.
  std::optional<processor::VadSettings> applied_vad_settings_;
  std::optional<processor::SpeechGate> speech_gate_;
  model_runner::ModelRunner runner_;
  std::shared_ptr<processor::ProcessorParameters> parameters_;
  std::shared_ptr<processor::SharedVadState> vad_state_;
  nrv_dsp::block::MonoBlock mono_;
  nrv_dsp::block::MonoBlock mono_scratch_;
  // Deinterleaved caller samples, num_frames per channel.
  processor::PlanarStorage caller_scratch_;
  std::size_t output_delay_ = 0;
  processor::LevelGate level_gate_;
  bool initialized_ = false;
};
