/*
 * Owns one core processor handle and guards the calls made through it. create() obtains the
 * handle, initialize() records the channel count, and the process calls check their buffers
 * against that count before the core sees them. Core status codes pass through handle_error,
 * except in create_vad, where failure ends the process.
 */
#include "nrv-sdk/processor.hpp"

#include <array>
#include <utility>

namespace nrv_sdk {

zubrik::Result<Processor, SdkError> Processor::create(const LoadedModel& model) {
  NrvProcessor* handle = nullptr;
  if (auto status = handle_error(nrv_processor_create(&handle, model.handle())); !status) {
    return zubrik::fail(status.error());
  }
  NRV_ASSERT(handle != nullptr, "C library returned success but null pointer");
  return Processor(handle);
}

// Taking the handle leaves null behind, so only one object releases it. The source keeps its other
// fields and should only be destroyed or assigned to afterwards.
Processor::Processor(Processor&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      initialized_(other.initialized_),
      num_channels_(other.num_channels_) {}

Processor& Processor::operator=(Processor&& other) noexcept {
  // Without this test a self-assignment would destroy the very handle it is meant to keep.
  if (this != &other) {
    destroy();
    handle_ = std::exchange(other.handle_, nullptr);
    initialized_ = other.initialized_;
    num_channels_ = other.num_channels_;
  }
  return *this;
}

SdkResult Processor::initialize(const AudioConfig& config) {
  auto status = handle_error(nrv_processor_initialize(handle_, config.sample_rate, config.num_channels,
                                                      static_cast<size_t>(config.num_frames),
                                                      config.variable_frames));
  // After a failed re-initialisation the core itself refuses to process, so
  // the wrapper's fields can stay as they were.
  if (status) {
    initialized_ = true;
    num_channels_ = config.num_channels;
  }
  return status;
}

SdkResult Processor::process_interleaved(std::span<float> samples) {
  if (!initialized_) return zubrik::fail(SdkError(SdkErrorKind::ModelNotInitialized));
  // An initialised processor has at least one channel.
  if (samples.size() % num_channels_ != 0) return zubrik::fail(SdkError(SdkErrorKind::AudioConfigMismatch));
  return handle_error(
      nrv_processor_process_interleaved(handle_, samples.data(), num_channels_, samples.size() / num_channels_));
}

SdkResult Processor::process_planar(const PlanarChannels& channels) {
  if (!initialized_) return zubrik::fail(SdkError(SdkErrorKind::ModelNotInitialized));
  if (channels.size() != num_channels_) return zubrik::fail(SdkError(SdkErrorKind::AudioConfigMismatch));
  // Must come before the loop: it keeps the index into pointers in range and ensures that no
  // channel was dropped from the held list.
  if (num_channels_ > MAX_PLANAR_CHANNELS) return zubrik::fail(SdkError(SdkErrorKind::AudioConfigUnsupported));
  // Every channel is held from here on.
  const std::span<const std::span<float>> views = channels.held();
  const size_t num_frames = views.empty() ? 0 : views.front().size();
  // Entries beyond the used channels stay null.
  std::array<float*, MAX_PLANAR_CHANNELS> pointers{};
  size_t next = 0;
  for (const std::span<float> channel : views) {
    if (channel.size() != num_frames) return zubrik::fail(SdkError(SdkErrorKind::AudioConfigMismatch));
    pointers[next++] = channel.data();
  }
  return handle_error(nrv_processor_process_planar(handle_, pointers.data(), num_channels_, num_frames));
}

SdkResult Processor::process_planar(std::span<const std::span<float>> channels) {
  PlanarChannels held;
  // Surplus channels are only counted, so the size check in the other overload still sees the true
  // number.
  for (const std::span<float> channel : channels) held.push(channel);
  return process_planar(held);
}

Vad Processor::create_vad() {
  NrvVad* handle = nullptr;
  const NrvErrorCode error_code = nrv_vad_create(&handle, handle_);
  NRV_ASSERT(error_code == NRV_SUCCESS, "assertion failed: handle_error(error_code).is_ok()");
  NRV_ASSERT(handle != nullptr, "C library returned success but null pointer");
  return Vad(handle);
}

void Processor::destroy() {
  // The member is cleared as the handle is handed over, so an explicit destroy() followed by the
  // destructor releases it once.
  if (handle_ != nullptr) nrv_processor_destroy(std::exchange(handle_, nullptr));
}

}  // namespace nrv_sdk
