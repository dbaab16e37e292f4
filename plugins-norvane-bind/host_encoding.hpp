#pragma once

// The host's side of the wire, for C++ hosts, tests and tools: records
// encoded as a generated binding encodes them, in buffers of the library's own.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "plugins-norvane-bind/plugins_norvane_bind.h"

namespace plugins_norvane_bind::host {

inline void put_be(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put_optional_f32(std::vector<uint8_t>& out, std::optional<float> value) {
  out.push_back(value ? 1 : 0);
  if (value) put_be(out, std::bit_cast<uint32_t>(*value), 4);
}

// model: 1 WendrelL, 2 TobrinS, 3 TobrinL.
inline std::vector<uint8_t> settings_record(uint32_t sample_rate, uint16_t num_channels, uint32_t samples_per_channel,
                                            int32_t model, std::optional<float> speech_hold_duration = {},
                                            std::optional<float> sensitivity = {},
                                            std::optional<float> minimum_speech_duration = {}) {
  std::vector<uint8_t> out;
  put_be(out, sample_rate, 4);
  put_be(out, num_channels, 2);
  put_be(out, samples_per_channel, 4);
  put_be(out, static_cast<uint32_t>(model), 4);
  put_optional_f32(out, speech_hold_duration);
  put_optional_f32(out, sensitivity);
  put_optional_f32(out, minimum_speech_duration);
  return out;
}

inline std::vector<uint8_t> frame_record(const float* samples, uint64_t len) {
  std::vector<uint8_t> out;
  put_be(out, reinterpret_cast<uintptr_t>(samples), 8);
  put_be(out, len, 8);
  return out;
}

inline std::vector<uint8_t> frame_list(std::span<const std::pair<const float*, uint64_t>> frames) {
  std::vector<uint8_t> out;
  put_be(out, frames.size(), 4);
  for (const auto& [samples, len] : frames) {
    const auto record = frame_record(samples, len);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// A copy of the bytes in a buffer that the library allocated.
inline ByteBuffer library_buffer(const std::vector<uint8_t>& bytes) {
  CallStatus status{};
  return ffi_plugins_norvane_bind_bytebuffer_from_bytes(
      ForeignBytes{static_cast<int32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()}, &status);
}

}  // namespace plugins_norvane_bind::host
