// The ten nrv_ functions: argument checks in their fixed order, then the
// model, processor and VAD-handle operations behind them.

#include <algorithm>
#include <memory>
#include <utility>

#include "processor/error_codes.hpp"
#include "processor/model_check.hpp"
#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "processor/processor.hpp"
#include "processor/shared_state.hpp"

struct NrvVad {
  std::shared_ptr<processor::SharedVadState> state;
};

namespace {

constexpr float MIN_SENSITIVITY = 1.0f;
constexpr float MAX_SENSITIVITY = 15.0f;
constexpr float MAX_MINIMUM_SPEECH_DURATION = 1.0f;

// Inclusive; NaN is in no range.
bool in_range(float value, float lo, float hi) { return value >= lo && value <= hi; }

// Runs a body that allocates. Nothing may unwind across the C boundary, so
// memory that cannot be had (or a size the containers refuse) is an internal error.
template <typename Body>
NrvErrorCode allocating(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return NRV_INTERNAL_ERROR;
  }
}

}  // namespace

extern "C" {

NrvErrorCode nrv_model_create_from_buffer(NrvModel** out, const uint8_t* data, size_t len) {
  if (out == nullptr || data == nullptr) return NRV_NULL_POINTER;
  return allocating([&]() -> NrvErrorCode {
    auto parsed = nrvmodel::deserialization::parse_model_file(data, len);
    if (!parsed.ok()) return processor::model_file_error_code(parsed.error());
    // The identifier is handed out as a C string, so it cannot hold a NUL.
    const std::string& name = parsed.value().name;
    if (name.find('\0') != std::string::npos) return NRV_MODEL_INVALID;
    // Checksums prove the bytes arrived intact, not that they describe a runnable model.
    if (processor::model_refusal(parsed.value().definition)) return NRV_MODEL_INVALID;
    std::string model_id = name;
    auto shared = std::make_shared<const processor::ModelShared>(
        processor::ModelShared{data, len, std::move(parsed).value()});
    *out = new NrvModel{std::move(shared), std::move(model_id)};
    return NRV_SUCCESS;
  });
}

NrvErrorCode nrv_processor_create(NrvProcessor** out, const NrvModel* model) {
  if (out == nullptr || model == nullptr) return NRV_NULL_POINTER;
  return allocating([&]() -> NrvErrorCode {
    auto created = NrvProcessor::create(model->shared);
    if (!created.ok()) return NRV_INTERNAL_ERROR;
    *out = std::move(created).value().release();
    return NRV_SUCCESS;
  });
}

NrvErrorCode nrv_processor_initialize(NrvProcessor* processor, uint32_t sample_rate, uint16_t num_channels,
                                      size_t num_frames, bool variable_frames) {
  if (processor == nullptr) return NRV_NULL_POINTER;
  // A failure part-way leaves the processor uninitialised (its first step).
  return allocating([&]() -> NrvErrorCode {
    return processor->initialize(sample_rate, num_channels, num_frames, variable_frames);
  });
}

NrvErrorCode nrv_processor_process_interleaved(NrvProcessor* processor, float* samples, uint16_t num_channels,
                                               size_t num_frames) {
  if (processor == nullptr || samples == nullptr) return NRV_NULL_POINTER;
  return processor->process_interleaved(samples, num_channels, num_frames);
}

NrvErrorCode nrv_processor_process_planar(NrvProcessor* processor, float* const* channels, uint16_t num_channels,
                                          size_t num_frames) {
  if (processor == nullptr || channels == nullptr) return NRV_NULL_POINTER;
  // Every channel is an argument: a null one is refused before a sample is touched.
  if (std::find(channels, channels + num_channels, nullptr) != channels + num_channels) return NRV_NULL_POINTER;
  return processor->process_planar(channels, num_channels, num_frames);
}

void nrv_processor_destroy(NrvProcessor* processor) { delete processor; }

NrvErrorCode nrv_vad_create(NrvVad** out, const NrvProcessor* processor) {
  if (out == nullptr || processor == nullptr) return NRV_NULL_POINTER;
  return allocating([&]() -> NrvErrorCode {
    const auto& state = processor->vad_state();
    state->enabled.store(true, std::memory_order_relaxed);
    *out = new NrvVad{state};
    return NRV_SUCCESS;
  });
}

void nrv_vad_destroy(NrvVad* vad) { delete vad; }

NrvErrorCode nrv_vad_is_speech_detected(const NrvVad* vad, bool* out) {
  if (vad == nullptr || out == nullptr) return NRV_NULL_POINTER;
  *out = vad->state->speech_detected.load(std::memory_order_relaxed);
  return NRV_SUCCESS;
}

NrvErrorCode nrv_vad_set_parameter(NrvVad* vad, uint32_t parameter, float value) {
  if (vad == nullptr) return NRV_NULL_POINTER;
  processor::SharedVadState& state = *vad->state;
  switch (parameter) {
    case NRV_VAD_SPEECH_HOLD_DURATION:
      if (!in_range(value, 0.0f, state.max_hold_duration.load(std::memory_order_relaxed))) break;
      state.speech_hold_duration.store(value, std::memory_order_relaxed);
      return NRV_SUCCESS;
    case NRV_VAD_SENSITIVITY:
      if (!in_range(value, MIN_SENSITIVITY, MAX_SENSITIVITY)) break;
      state.sensitivity.store(value, std::memory_order_relaxed);
      return NRV_SUCCESS;
    case NRV_VAD_MINIMUM_SPEECH_DURATION:
      if (!in_range(value, 0.0f, MAX_MINIMUM_SPEECH_DURATION)) break;
      state.minimum_speech_duration.store(value, std::memory_order_relaxed);
      return NRV_SUCCESS;
    default:
      break;
  }
  return NRV_PARAMETER_OUT_OF_RANGE;
}

}  // extern "C"
