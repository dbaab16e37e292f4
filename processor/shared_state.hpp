#pragma once

// State that outlives a single call and is shared by counted reference: the
// processor's parameter block and the VAD state that VAD handles read and set.
// Every field is read and written whole; nothing here takes a lock.

#include <atomic>

namespace processor {

struct ProcessorParameters {
  std::atomic<float> enhancement_level{1.0f};
  std::atomic<float> voice_gain{1.0f};
};

// The three settings that VAD handles make and the detector applies.
struct VadSettings {
  float speech_hold_duration;
  float minimum_speech_duration;
  float sensitivity;

  friend bool operator==(const VadSettings&, const VadSettings&) = default;
};

inline constexpr float DEFAULT_MAX_HOLD_DURATION = 0.05f;
inline constexpr float DEFAULT_SPEECH_HOLD_DURATION = 0.05f;
inline constexpr float DEFAULT_MINIMUM_SPEECH_DURATION = 0.0f;
inline constexpr float DEFAULT_SENSITIVITY = 6.0f;

struct SharedVadState {
  std::atomic<float> max_hold_duration{DEFAULT_MAX_HOLD_DURATION};
  std::atomic<float> speech_hold_duration{DEFAULT_SPEECH_HOLD_DURATION};
  std::atomic<float> minimum_speech_duration{DEFAULT_MINIMUM_SPEECH_DURATION};
  std::atomic<float> sensitivity{DEFAULT_SENSITIVITY};
  std::atomic<bool> enabled{false};
  std::atomic<bool> speech_detected{false};

  VadSettings settings() const {
    return {speech_hold_duration.load(std::memory_order_relaxed),
            minimum_speech_duration.load(std::memory_order_relaxed), sensitivity.load(std::memory_order_relaxed)};
  }
};

}  // namespace processor
