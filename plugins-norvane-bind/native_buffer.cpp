/*
 * Turns the host's address and length records into float views without copying samples.
 */
#include "plugins-norvane-bind/native_buffer.hpp"

namespace plugins_norvane_bind {

zubrik::Result<std::span<float>, ForeignNullPointer> NativeAudioBufferMut::samples() const {
  // Tested before len is looked at, so a null pointer fails even with length 0.
  if (ptr == 0) return zubrik::fail(ForeignNullPointer{});
  return std::span<float>(reinterpret_cast<float*>(static_cast<uintptr_t>(ptr)), static_cast<size_t>(len));
}

zubrik::Result<nrv_sdk::PlanarChannels, ForeignNullPointer> collect_channel_slices(const AudioBufferList& buffers) {
  // The loop below sees only held records and would miss this null.
  if (buffers.null_past_held()) return zubrik::fail(ForeignNullPointer{});
  nrv_sdk::PlanarChannels views;
  for (const NativeAudioBufferMut& buffer : buffers.held()) {
    auto view = buffer.samples();
    if (!view) return zubrik::fail(ForeignNullPointer{});
    views.push(view.value());
  }
  // Past the held records only the length counts.
  for (size_t i = views.size(); i < buffers.size(); ++i) views.push({});
  return views;
}

}  // namespace plugins_norvane_bind
