#pragma once

#include <cstdint>
#include <span>

#include "nrv-sdk/processor.hpp"
#include "zubrik/result.hpp"

namespace plugins_norvane_bind {

// The host passed a null sample pointer.
struct ForeignNullPointer {
  static constexpr const char* MESSAGE = "Foreign language passed a null pointer";
};

// An audio buffer owned by the host: ptr is the address of its first f32
// sample, len the number of samples (not bytes).
struct NativeAudioBufferMut {
  uint64_t ptr;
  uint64_t len;

  // The samples as a mutable view; the host vouches for len valid, writable,
  // aligned samples at ptr for the duration of the call.
  zubrik::Result<std::span<float>, ForeignNullPointer> samples() const;

  bool operator==(const NativeAudioBufferMut&) const = default;
};

// The records of a planar call as lifted, in place: the first
// MAX_PLANAR_CHANNELS, the list's length and whether a record past them had a
// null pointer, which is all that refusing a longer list takes.
class AudioBufferList {
 public:
  void push(const NativeAudioBufferMut& record) {
    null_past_held_ |= records_.size() >= nrv_sdk::MAX_PLANAR_CHANNELS && record.ptr == 0;
    records_.push(record);
  }
  size_t size() const { return records_.size(); }
  std::span<const NativeAudioBufferMut> held() const { return records_.held(); }
  bool null_past_held() const { return null_past_held_; }

 private:
  nrv_sdk::PerChannel<NativeAudioBufferMut> records_;
  bool null_past_held_ = false;
};

// The views of the records, in list order; any null pointer ends it.
zubrik::Result<nrv_sdk::PlanarChannels, ForeignNullPointer> collect_channel_slices(const AudioBufferList& buffers);

}  // namespace plugins_norvane_bind
