/*
 * Stands in for the core's C interface so that the wrapper can be tested without a real engine.
 * Each C function logs its call in the shared list calls and answers with the code set in script.
 * A test calls reset(), adjusts script, drives the wrapper and then inspects calls, whose order is
 * the order in which the core was entered.
 */
#include "nrv-sdk/tests/fake_core.hpp"

// Defining the core's handle types here makes them complete, which new and delete below require.
struct NrvModel {
  int unused;
};
struct NrvProcessor {
  int unused;
};
struct NrvVad {
  int unused;
};

namespace fake_core {

Script script;
std::vector<Call> calls;

void reset() {
  script = Script{};
  calls.clear();
}

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.name);
  return names;
}

namespace {

// One static model serves every creation, since models are never released; processors and VADs are
// allocated and must be destroyed.
NrvModel the_model;

// The reference points into the vector and is valid only until the next record(), which may
// reallocate.
Call& record(const char* name) {
  calls.emplace_back();
  calls.back().name = name;
  return calls.back();
}

// Logs before looking at the code, so failed attempts are visible too. On failure *out stays
// untouched; null_out simulates success with a null handle.
template <typename T>
NrvErrorCode create(const char* name, T** out, NrvErrorCode code) {
  record(name);
  if (code == 0) *out = script.null_out ? nullptr : new T{};
  return code;
}

}  // namespace
}  // namespace fake_core

using namespace fake_core;

extern "C" {

NrvErrorCode nrv_model_create_from_buffer(NrvModel** out, const uint8_t*, size_t len) {
  // The buffer length is stored in num_frames, as for the frame counts of other calls.
  record("model_create").num_frames = len;
  if (script.model_create == 0) *out = script.null_out ? nullptr : &the_model;
  return script.model_create;
}

NrvErrorCode nrv_processor_create(NrvProcessor** out, const NrvModel*) {
  return create("processor_create", out, script.processor_create);
}

NrvErrorCode nrv_processor_initialize(NrvProcessor*, uint32_t sample_rate, uint16_t num_channels, size_t num_frames,
                                      bool variable_frames) {
  Call& call = record("initialize");
  call.sample_rate = sample_rate;
  call.num_channels = num_channels;
  call.num_frames = num_frames;
  call.variable_frames = variable_frames;
  return script.initialize;
}

NrvErrorCode nrv_processor_process_interleaved(NrvProcessor*, float* samples, uint16_t num_channels,
                                               size_t num_frames) {
  Call& call = record("process_interleaved");
  call.num_channels = num_channels;
  call.num_frames = num_frames;
  call.samples = samples;
  return script.process;
}

NrvErrorCode nrv_processor_process_planar(NrvProcessor*, float* const* channels, uint16_t num_channels,
                                          size_t num_frames) {
  Call& call = record("process_planar");
  call.num_channels = num_channels;
  call.num_frames = num_frames;
  // Copies all slots, not just num_channels, so tests can check the unused ones too; the caller
  // must therefore pass a full-size array. The copy outlives the caller's local array.
  call.channels.assign(channels, channels + NRV_MAX_PLANAR_CHANNELS);
  return script.process;
}

void nrv_processor_destroy(NrvProcessor* processor) {
  // Logged ahead of the delete, so tests can count releases and see their order.
  record("processor_destroy");
  delete processor;
}

NrvErrorCode nrv_vad_create(NrvVad** out, const NrvProcessor*) {
  return create("vad_create", out, script.vad_create);
}

void nrv_vad_destroy(NrvVad* vad) {
  record("vad_destroy");
  delete vad;
}

NrvErrorCode nrv_vad_is_speech_detected(const NrvVad*, bool* out) {
  record("vad_is_speech");
  if (script.vad_is_speech == 0) *out = script.speech;
  return script.vad_is_speech;
}

NrvErrorCode nrv_vad_set_parameter(NrvVad*, uint32_t parameter, float value) {
  Call& call = record("vad_set");
  call.parameter = parameter;
  call.value = value;
  // One parameter can be refused by number while the others get the general code; the attempt is
  // already logged either way.
  if (static_cast<int>(parameter) == script.vad_set_refused) return NRV_PARAMETER_OUT_OF_RANGE;
  return script.vad_set;
}

}  // extern "C"
