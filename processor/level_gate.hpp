#pragma once

// Sample-by-sample gate with hysteresis on the signal level: opens on a loud
// sample, closes when a decaying peak follower drops below a lower
// threshold, fades in quickly while open and, after a hold, slowly out.

#include <cstdint>
#include <span>

namespace processor {

class LevelGate {
 public:
  LevelGate() = default;

  // Derives the per-sample steps for rate and closes the gate with position 0.
  void set_sample_rate(std::uint32_t rate);
  // Gates one channel of samples in place, carrying the state across calls.
  void process(std::span<float> samples);

  float release_step() const { return release_step_; }
  float attack_step() const { return attack_step_; }
  float hold_step() const { return hold_step_; }
  float follower_decay() const { return follower_decay_; }
  float position() const { return position_; }
  float follower() const { return follower_; }
  float hold_counter() const { return hold_counter_; }
  bool is_open() const { return open_; }

 private:
  float open_db_ = -35.0f;
  float close_db_ = -40.0f;
  float release_ms_ = 400.0f;
  float attack_ms_ = 6.0f;
  float hold_ms_ = 100.0f;
  float open_threshold_ = 0.017782794f;  // 10^(open_db / 20)
  float close_threshold_ = 0.01f;        // 10^(close_db / 20)
  float sample_rate_ = 48000.0f;
  float release_step_ = 5.2083335e-05f;
  float attack_step_ = 0.0034722222f;
  float hold_threshold_ = 100.0f;  // hold_ms, in the unit of hold_counter
  float hold_step_ = 0.020833334f;
  float follower_decay_ = 0.0078125f;
  float position_ = 0.0f;
  float follower_ = 0.0f;
  float hold_counter_ = 0.0f;  // milliseconds since the gate closed
  bool open_ = false;
  float gain_position_ = 0.0f;  // the position gain_ was computed for
  float gain_ = 0.0f;
};

}  // namespace processor
