/*
 * Passes calls to the C core through a handle that one Vad owns; taking the handle leaves null
 * behind, so it is released once.
 */
#include "nrv-sdk/vad.hpp"

#include <utility>

namespace nrv_sdk {

Vad& Vad::operator=(Vad&& other) noexcept {
  // Without this test, self-assignment would release the handle and keep null.
  if (this != &other) {
    destroy();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool Vad::is_speech_detected() const {
  bool detected = false;
  const NrvErrorCode error_code = nrv_vad_is_speech_detected(handle_, &detected);
  NRV_ASSERT(error_code == NRV_SUCCESS, "assertion failed: handle_error(error_code).is_ok()");
  return detected;
}

SdkResult Vad::set_parameter(VadParameterId id, float value) {
  return handle_error(nrv_vad_set_parameter(handle_, static_cast<uint32_t>(id), value));
}

void Vad::destroy() {
  if (handle_ != nullptr) nrv_vad_destroy(std::exchange(handle_, nullptr));
}

}  // namespace nrv_sdk
