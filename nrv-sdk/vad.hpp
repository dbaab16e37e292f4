#pragma once

#include <cstdint>

#include "nrv-sdk/error.hpp"

namespace nrv_sdk {

enum class VadParameterId : uint8_t {
  SpeechHoldDuration = NRV_VAD_SPEECH_HOLD_DURATION,
  Sensitivity = NRV_VAD_SENSITIVITY,
  MinimumSpeechDuration = NRV_VAD_MINIMUM_SPEECH_DURATION,
};

// Reads and configures the voice activity detection of the processor it was
// made from; stays valid after that processor is destroyed.
class Vad {
 public:
  Vad(Vad&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Vad& operator=(Vad&& other) noexcept;
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;
  ~Vad() { destroy(); }

  // The decision for the latest processed hop.
  bool is_speech_detected() const;
  // The value is checked by the core (ParameterOutOfRange).
  SdkResult set_parameter(VadParameterId id, float value);
  // Releases the handle; later calls do nothing.
  void destroy();

 private:
  friend class Processor;
  explicit Vad(NrvVad* handle) : handle_(handle) {}

  NrvVad* handle_;
};

}  // namespace nrv_sdk
