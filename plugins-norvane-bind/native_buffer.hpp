#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The views of a list of records, in list order; the first null pointer ends it.
zubrik::Result<std::vector<std::span<float>>, ForeignNullPointer> collect_channel_slices(
    std::span<const NativeAudioBufferMut> buffers);

}  // namespace plugins_norvane_bind
