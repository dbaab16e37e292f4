/*
 * Builds a stream engine in two stages. Creation derives the hop at the model's own rate, builds
 * the runner and sizes the transform, spectrum and detector from it. Initialisation then plans the
 * buffering for the caller's rate and block size and rebuilds whatever depends on them; until it
 * succeeds, processing is refused. The parameter and VAD blocks are made once and survive each
 * initialisation.
 */
#include "processor/processor.hpp"

#include <utility>

#include "model-runner/runner_state.hpp"
#include "processor/stream_layout.hpp"

using nrv_dsp::processors::vad::frames_to_duration;
using nrv_dsp::processors::vad::VAD_HISTORY_LEN;
using nrv_dsp::processors::vad::VadProcessor;
using processor::CreateError;
using processor::ModelShared;

namespace {

processor::ModelTiming timing_of(const model_runner::ModelRunner& runner) {
  return {runner.sample_rate(), runner.num_bins(), runner.delay_hops()};
}

}  // namespace

zubrik::Result<std::unique_ptr<NrvProcessor>, CreateError> NrvProcessor::create(
    std::shared_ptr<const ModelShared> model) {
  const auto& def = model->file.definition;
  // The transform at the model's own rate needs a hop of at least one sample.
  const std::size_t model_hop =
      processor::hop_at_rate({def.sample_rate, def.num_bins, def.delay_hops}, def.sample_rate);
  // A hop is num_bins - 1 samples at this rate, so a model with 1 bin gives 0 and stops here,
  // before any arena is built.
  if (model_hop == 0) return zubrik::fail(CreateError::NoModelHop);

  auto state = model_runner::RunnerState::create(model->file);
  if (!state.ok()) return zubrik::fail(CreateError::ArenaBlock);
  auto runner = model_runner::into_model_runner(std::move(state).value());
  auto parameters = std::make_shared<processor::ProcessorParameters>();
  return std::unique_ptr<NrvProcessor>(
      new NrvProcessor(std::move(model), std::move(runner), std::move(parameters), model_hop));
}

// Members initialise in declaration order, not list order: stft_, spectrum_ and vad_ read runner
// before runner_ moves from it. Declaring runner_ above them would leave them reading a moved-from
// object.
NrvProcessor::NrvProcessor(std::shared_ptr<const ModelShared> model, model_runner::ModelRunner runner,
                           std::shared_ptr<processor::ProcessorParameters> parameters, std::size_t model_hop)
    : model_(std::move(model)),
      stft_(runner.sample_rate(), runner.sample_rate(), runner.num_bins()),
      spectrum_(runner.num_bins()),
      vad_(runner.sample_rate(), model_hop),
      runner_(std::move(runner)),
      parameters_(std::move(parameters)),
      vad_state_(std::make_shared<processor::SharedVadState>()) {
  // Excludes ring buffering, which is unknown until a stream is planned; initialize replaces this
  // value.
  output_delay_ = std::size_t{runner_.delay_hops()} * stft_.hop_len() + stft_.latency();
  if (const auto level = runner_.default_enhancement_level()) {
    parameters_->enhancement_level.store(*level, std::memory_order_relaxed);
  }
}

NrvProcessor::~NrvProcessor() = default;

float NrvProcessor::enhancement_level() const {
  return parameters_->enhancement_level.load(std::memory_order_relaxed);
}

NrvErrorCode NrvProcessor::initialize(std::uint32_t sample_rate, std::uint16_t num_channels, std::size_t num_frames,
                                      bool variable_frames) {
  // Cleared before planning, so a refusal cannot leave the previous configuration running.
  initialized_ = false;
  const auto planned = processor::plan_stream(timing_of(runner_), {sample_rate, num_channels, num_frames, variable_frames});
  if (!planned.ok()) return NRV_AUDIO_CONFIG_UNSUPPORTED;
  const processor::StreamLayout& layout = planned.value();
  const std::size_t g = layout.hop_len;

  // Only the caller's rate changes here; the bin count stays the model's, so spectrum_ keeps its
  // size.
  stft_ = nrv_dsp::stft::Stft(sample_rate, runner_.sample_rate(), runner_.num_bins());
  num_frames_ = num_frames;
  num_channels_ = num_channels;
  hop_len_ = g;
  work_block_.resize(num_channels, g);
  caller_scratch_.resize(num_channels, num_frames);
  variable_frames_ = variable_frames;
  extra_buffering_ = layout.extra_buffering;

  // At most one side carries the extra latency. With a hop of 480 and fixed calls of 160, it is
  // 480 - gcd(160, 480) = 320 on the input side, so the first call already completes a hop.
  input_buffers_.configure(num_channels, layout.ring_capacity, layout.input_latency);
  output_buffers_.configure(num_channels, layout.ring_capacity, layout.output_latency);
  output_delay_ = layout.output_delay;
  mono_ = nrv_dsp::block::MonoBlock(g);
  mono_scratch_ = nrv_dsp::block::MonoBlock(g);
  dry_delay_.configure(num_channels, layout.dry_capacity, layout.dry_latency);

  level_gate_.set_sample_rate(sample_rate);
  vad_.set_timing(sample_rate, g);
  // The settings are applied afresh by the first call.
  applied_vad_settings_.reset();
  vad_state_->max_hold_duration.store(frames_to_duration(VAD_HISTORY_LEN, sample_rate, g).as_secs_f32(),
                                      std::memory_order_relaxed);

  speech_gate_.reset();
  // A new gate starts at gain 0 and fades in on speech; without a blend, process_hop skips this
  // stage.
  if (const auto blend = runner_.speech_gate_blend()) speech_gate_.emplace(sample_rate, g, *blend);

  runner_.reset();
  // Set last, so an exception from an allocation above leaves the processor refusing calls.
  initialized_ = true;
  return NRV_SUCCESS;
}
