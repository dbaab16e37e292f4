/*
 * Decides hop by hop whether speech is present, from the signal's energy. Each hop writes a loud
 * or quiet slot into a circular window; a loud hop then tests the length of the current run, a
 * quiet one the number of loud slots. Lengths arrive in seconds and are kept as whole hops, so any
 * change of lengths or timing recomputes the counts and then clears the history.
 */
#include "nrv-dsp/processors/vad.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "nrv-dsp/convert.hpp"
#include "zubrik/assert.hpp"

namespace nrv_dsp::processors::vad {

namespace {

using convert::saturating_cast;

constexpr std::uint64_t NANOS_PER_SEC = 1'000'000'000;

// Hops spanned by `secs` at the given rate and hop, rounded half away from zero.
std::size_t hops_in(float secs, std::uint32_t sample_rate, std::size_t hop) {
  // 0.05 s at 16 kHz with a hop of 160 gives 800 / 160 = 5. The cast also absorbs an infinite or
  // NaN quotient.
  return saturating_cast<std::size_t>(
      std::round((secs * static_cast<float>(sample_rate)) / static_cast<float>(hop)));
}

// A hold spanning `hold_hops` hops looks back over one slot more, at most the whole history.
std::size_t window_for(std::size_t hold_hops) { return std::min(hold_hops, VAD_HISTORY_LEN - 1) + 1; }

}  // namespace

Duration Duration::from_secs_f32(float seconds) {
  // The bound is 2^64, the first value whose whole seconds do not fit in 64 bits.
  NRV_ASSERT(std::isfinite(seconds) && seconds >= 0.0f && seconds < 18446744073709551616.0f,
             "%g seconds is not a duration", static_cast<double>(seconds));
  if (seconds == 0.0f) return {};
  // seconds = mantissa x 2^exponent exactly, with a 24-bit integer mantissa.
  const auto bits = std::bit_cast<std::uint32_t>(seconds);
  // The sign bit is clear because zeros of either sign have already returned, so the shift leaves
  // just the exponent.
  const int biased = static_cast<int>(bits >> 23);
  const std::uint32_t fraction = bits & 0x7fffffu;
  // Subnormals lack the implicit leading bit and use the exponent of the smallest normals. 1.5
  // gives 0xC00000 and exponent -23.
  const std::uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000u);
  const int exponent = (biased == 0 ? 1 : biased) - 127 - 23;

  using u128 = unsigned __int128;
  const u128 scaled = static_cast<u128>(mantissa) * NANOS_PER_SEC;  // below 2^54
  u128 nanos;
  if (exponent >= 0) {
    nanos = scaled << exponent;  // exponent <= 40 below 2^64 seconds
  } else if (-exponent >= 64) {
    nanos = 0;  // below a quarter of a nanosecond
  } else {
    const int shift = -exponent;
    const u128 whole = scaled >> shift;
    const u128 rest = scaled - (whole << shift);
    const u128 half = u128{1} << (shift - 1);
    // Rounds to nearest with ties to even: 2.5 becomes 2 and 3.5 becomes 4. The shift is 1 to 63
    // here, so half is always defined.
    nanos = whole + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
  }
  return {static_cast<std::uint64_t>(nanos / NANOS_PER_SEC), static_cast<std::uint32_t>(nanos % NANOS_PER_SEC)};
}

float Duration::as_secs_f32() const {
  return static_cast<float>(nanos) / 1e9f + static_cast<float>(secs);
}

Duration frames_to_duration(std::size_t frames, std::uint32_t sample_rate, std::size_t hop) {
  // Undoes the extra slot of window_for: 6 slots span 5 hops.
  const std::size_t spanned = frames == 0 ? 0 : frames - 1;
  return Duration::from_secs_f32(static_cast<float>(spanned * hop) / static_cast<float>(sample_rate));
}

VadProcessor::VadProcessor(std::uint32_t sample_rate, std::size_t hop) : hop_(hop), sample_rate_(sample_rate) {
  set_counts(0.05f, 0.0f);
  clear_history();
}

void VadProcessor::process_frame(std::span<const float> samples) {
  float energy = 0.0f;
  for (const float x : samples) energy = energy + x * x;
  // Wraps at the window length, not the array's. Slots beyond the window stay false since the last
  // clear, so counting the whole array below counts just the window.
  position_ = (position_ + 1) % window_len_;
  const bool loud = energy > energy_threshold_;
  history_[position_] = loud;
  if (loud) {
    // Stops at the maximum, since wrapping to 0 would break off the run.
    if (speech_run_ != std::numeric_limits<std::uint64_t>::max()) ++speech_run_;
    speech_detected_ = speech_run_ >= min_speech_frames_;
  } else {
    speech_run_ = 0;
    const auto loud_slots = static_cast<std::size_t>(std::ranges::count(history_, true));
    speech_detected_ = loud_slots >= hold_frames_;
  }
}

void VadProcessor::configure(float hold_secs, float min_speech_secs, float sensitivity) {
  set_counts(Duration::from_secs_f32(hold_secs).as_secs_f32(), Duration::from_secs_f32(min_speech_secs).as_secs_f32());
  // Higher sensitivity lowers the threshold: 6 gives 1e-6.
  energy_threshold_ = std::pow(10.0f, -sensitivity);
  clear_history();
}

void VadProcessor::set_timing(std::uint32_t sample_rate, std::size_t hop) {
  // Both lengths must be turned into seconds with the old rate and hop before these are
  // overwritten.
  const float min_speech_secs = static_cast<float>(min_speech_frames_ * hop_) / static_cast<float>(sample_rate_);
  const Duration min_speech = Duration::from_secs_f32(min_speech_secs);
  const Duration hold = frames_to_duration(window_len_, sample_rate_, hop_);
  sample_rate_ = sample_rate;
  hop_ = hop;
  set_counts(hold.as_secs_f32(), min_speech.as_secs_f32());
  clear_history();
}

void VadProcessor::set_counts(float hold_secs, float min_speech_secs) {
  window_len_ = window_for(hops_in(hold_secs, sample_rate_, hop_));
  // At least 1, because with 0 every quiet hop would count as speech. A window of 6 needs 3 loud
  // slots.
  hold_frames_ = std::max<std::size_t>(window_len_ / 2, 1);
  min_speech_frames_ = hops_in(min_speech_secs, sample_rate_, hop_);
  NRV_ASSERT(window_len_ >= 1 && window_len_ <= VAD_HISTORY_LEN, "VAD window of %zu hops", window_len_);
}

void VadProcessor::clear_history() {
  position_ = 0;
  speech_run_ = 0;
  history_.fill(false);
}

}  // namespace nrv_dsp::processors::vad
