#pragma once

// Energy-based voice activity decision per hop, smoothed by a minimum run of
// loud hops before speech is reported and a hold through short pauses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nrv_dsp::processors::vad {

// History slots, and so the longest window.
inline constexpr std::size_t VAD_HISTORY_LEN = 21;
inline constexpr float DEFAULT_ENERGY_THRESHOLD = 1e-6f;

// A span of time in whole seconds and nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9

  // The exact value of seconds rounded to the nearest nanosecond, ties to even.
  // seconds must be finite, not negative and below 2^64.
  static Duration from_secs_f32(float seconds);
  float as_secs_f32() const;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// The span of frames - 1 hops (none for 0 or 1 frames).
Duration frames_to_duration(std::size_t frames, std::uint32_t sample_rate, std::size_t hop);

class VadProcessor {
 public:
  // Hold 0.05 s, no minimum speech, DEFAULT_ENERGY_THRESHOLD.
  VadProcessor(std::uint32_t sample_rate, std::size_t hop);

  // Takes one hop and updates speech_detected().
  void process_frame(std::span<const float> samples);
  // Hop counts and threshold from settings at the current rate and hop; clears the history.
  void configure(float hold_secs, float min_speech_secs, float sensitivity);
  // Keeps the durations the hop counts stand for and re-derives them for a new rate and hop; clears the history.
  void set_timing(std::uint32_t sample_rate, std::size_t hop);

  bool speech_detected() const { return speech_detected_; }
  std::size_t window_len() const { return window_len_; }
  std::size_t hold_frames() const { return hold_frames_; }
  std::size_t min_speech_frames() const { return min_speech_frames_; }
  float energy_threshold() const { return energy_threshold_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t hop() const { return hop_; }

 private:
  void set_counts(float hold_secs, float min_speech_secs);
  void clear_history();

  std::size_t position_ = 0;
  std::size_t window_len_ = 1;
  std::size_t min_speech_frames_ = 0;
  std::size_t hold_frames_ = 1;
  std::uint64_t speech_run_ = 0;
  std::size_t hop_;
  float energy_threshold_ = DEFAULT_ENERGY_THRESHOLD;
  std::uint32_t sample_rate_;
  std::array<bool, VAD_HISTORY_LEN> history_{};
  bool speech_detected_ = false;
};

}  // namespace nrv_dsp::processors::vad
