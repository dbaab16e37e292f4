#include "plugins-norvane-bind/native_buffer.hpp"

namespace plugins_norvane_bind {

zubrik::Result<std::span<float>, ForeignNullPointer> NativeAudioBufferMut::samples() const {
  if (ptr == 0) return zubrik::fail(ForeignNullPointer{});
  return std::span<float>(reinterpret_cast<float*>(static_cast<uintptr_t>(ptr)), static_cast<size_t>(len));
}

zubrik::Result<std::vector<std::span<float>>, ForeignNullPointer> collect_channel_slices(
    std::span<const NativeAudioBufferMut> buffers) {
  std::vector<std::span<float>> views;
  views.reserve(buffers.size());
  for (const NativeAudioBufferMut& buffer : buffers) {
    auto view = buffer.samples();
    if (!view) return zubrik::fail(ForeignNullPointer{});
    views.push_back(view.value());
  }
  return views;
}

}  // namespace plugins_norvane_bind
