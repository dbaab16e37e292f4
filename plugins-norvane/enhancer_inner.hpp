#pragma once

#include "nrv-sdk/processor.hpp"
#include "nrv-sdk/vad.hpp"
#include "plugins-norvane/error.hpp"
#include "plugins-norvane/settings.hpp"

namespace plugins_norvane {

// A processor initialised for the host's stream, with its VAD handle.
class EnhancerInner {
 public:
  // Checks nothing itself: every range is the core's. A failure releases
  // what was created before it.
  static zubrik::Result<EnhancerInner, PluginError> create(const EnhancerSettings& settings);

  EnhancerInner(EnhancerInner&&) = default;
  EnhancerInner& operator=(EnhancerInner&&) = default;
  ~EnhancerInner() { destroy(); }

  nrv_sdk::Processor& processor() { return processor_; }
  nrv_sdk::Vad& vad() { return vad_; }

  // The processor, then the VAD handle; later calls do nothing.
  void destroy();

 private:
  EnhancerInner(nrv_sdk::Processor processor, nrv_sdk::Vad vad)
      : processor_(std::move(processor)), vad_(std::move(vad)) {}

  nrv_sdk::Processor processor_;
  nrv_sdk::Vad vad_;
};

// Applies the present values in the order hold, sensitivity, minimum duration;
// the first refusal stops it.
nrv_sdk::SdkResult apply_vad_settings(const VadSettings& settings, nrv_sdk::Vad& vad);

}  // namespace plugins_norvane
