/*
 * Builds the working pair for one host stream: the shared model gives a processor, the processor
 * is initialised and then gives a VAD handle, which takes the settings. A refused step ends
 * create() with the wrapper's error inside a PluginError.
 */
#include "plugins-norvane/enhancer_inner.hpp"

#include <utility>

#include "plugins-norvane/models.hpp"

namespace plugins_norvane {

nrv_sdk::SdkResult apply_vad_settings(const VadSettings& settings, nrv_sdk::Vad& vad) {
  using nrv_sdk::VadParameterId;
  const std::pair<VadParameterId, std::optional<float>> values[] = {
      {VadParameterId::SpeechHoldDuration, settings.speech_hold_duration},
      {VadParameterId::Sensitivity, settings.sensitivity},
      {VadParameterId::MinimumSpeechDuration, settings.minimum_speech_duration},
  };
  // A refusal does not undo earlier values: if sensitivity is refused, a hold already accepted
  // stays set and the minimum duration is not tried.
  for (const auto& [id, value] : values) {
    if (!value) continue;
    if (auto status = vad.set_parameter(id, *value); !status) return status;
  }
  return zubrik::Ok{};
}

zubrik::Result<EnhancerInner, PluginError> EnhancerInner::create(const EnhancerSettings& settings) {
  const nrv_sdk::LoadedModel& model = models::get_model(settings.model);
  auto created = nrv_sdk::Processor::create(model);
  if (!created) return zubrik::fail(PluginError{created.error()});
  nrv_sdk::Processor processor = std::move(created).value();

  const nrv_sdk::AudioConfig config{
      .sample_rate = settings.sample_rate,
      .num_channels = settings.num_channels,
      .num_frames = settings.samples_per_channel,
      .variable_frames = false,
  };
  if (auto status = processor.initialize(config); !status) {
    // Released by hand: no EnhancerInner owns the processor yet, so no destructor of that class
    // will run.
    processor.destroy();
    return zubrik::fail(PluginError{status.error()});
  }

  nrv_sdk::Vad vad = processor.create_vad();
  if (auto status = apply_vad_settings(settings.vad, vad); !status) {
    vad.destroy();
    processor.destroy();
    return zubrik::fail(PluginError{status.error()});
  }
  // From here the returned object owns both handles and its destructor releases them.
  return EnhancerInner(std::move(processor), std::move(vad));
}

void EnhancerInner::destroy() {
  processor_.destroy();
  vad_.destroy();
}

}  // namespace plugins_norvane
