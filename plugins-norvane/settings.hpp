#pragma once

// The arguments of an Enhancer, as the host gives them.

#include <cstdint>
#include <optional>

namespace plugins_norvane {

// Held as the index of the model's cell in the model table.
enum class EnhancerModel : uint8_t {
  WendrelL = 0,  // 16 kHz
  TobrinS = 1,   // small 48 kHz
  TobrinL = 2,   // large 48 kHz
};

inline constexpr size_t MODEL_COUNT = 3;

// Each value is applied only when present; absent ones keep the core's defaults.
struct VadSettings {
  std::optional<float> speech_hold_duration;
  std::optional<float> sensitivity;
  std::optional<float> minimum_speech_duration;

  bool operator==(const VadSettings&) const = default;
};

struct EnhancerSettings {
  uint32_t sample_rate;
  uint16_t num_channels;
  uint32_t samples_per_channel;  // frames in every processing call
  EnhancerModel model;
  VadSettings vad;

  bool operator==(const EnhancerSettings&) const = default;
};

}  // namespace plugins_norvane
