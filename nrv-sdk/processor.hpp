#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nrv-sdk/error.hpp"
#include "nrv-sdk/model.hpp"
#include "nrv-sdk/vad.hpp"

namespace nrv_sdk {

inline constexpr size_t MAX_PLANAR_CHANNELS = NRV_MAX_PLANAR_CHANNELS;

// The first MAX_PLANAR_CHANNELS items of a per-channel list, held in place so
// that a planar call allocates nothing, and the list's length. A call of more
// channels is refused on its length alone, so the items beyond are not kept.
template <typename T>
class PerChannel {
 public:
  // Past the held items only the length grows.
  void push(const T& item) {
    if (count_ < MAX_PLANAR_CHANNELS) items_[count_] = item;
    ++count_;
  }
  std::size_t size() const { return count_; }
  std::span<const T> held() const { return {items_.data(), std::min(count_, MAX_PLANAR_CHANNELS)}; }

 private:
  std::array<T, MAX_PLANAR_CHANNELS> items_{};
  std::size_t count_ = 0;
};

using PlanarChannels = PerChannel<std::span<float>>;

struct AudioConfig {
  uint32_t sample_rate;
  uint16_t num_channels;
  uint64_t num_frames;  // frames (samples per channel) per processing call
  bool variable_frames;
};

// One processing engine of the core, owned.
class Processor {
 public:
  static zubrik::Result<Processor, SdkError> create(const LoadedModel& model);

  Processor(Processor&& other) noexcept;
  Processor& operator=(Processor&& other) noexcept;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  ~Processor() { destroy(); }

  // May be repeated; a failure leaves it uninitialised, as the core does, and
  // the channel count as it was.
  SdkResult initialize(const AudioConfig& config);
  SdkResult process_interleaved(std::span<float> samples);
  // One view per channel, all of the same length.
  SdkResult process_planar(const PlanarChannels& channels);
  SdkResult process_planar(std::span<const std::span<float>> channels);
  Vad create_vad();
  // Releases the handle; later calls do nothing.
  void destroy();

  bool initialized() const { return initialized_; }
  uint16_t num_channels() const { return num_channels_; }

 private:
  explicit Processor(NrvProcessor* handle) : handle_(handle) {}

  NrvProcessor* handle_;
  bool initialized_ = false;
  uint16_t num_channels_ = 0;
};

}  // namespace nrv_sdk
