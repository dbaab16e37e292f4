#include "processor/level_gate.hpp"

#include <algorithm>
#include <cmath>

namespace processor {

void LevelGate::set_sample_rate(std::uint32_t rate) {
  position_ = 0.0f;
  follower_ = 0.0f;
  hold_counter_ = 0.0f;
  open_ = false;
  gain_position_ = 0.0f;
  gain_ = 0.0f;
  sample_rate_ = static_cast<float>(rate);
  release_step_ = 1.0f / (sample_rate_ * (release_ms_ * 0.001f));
  attack_step_ = 1.0f / (sample_rate_ * (attack_ms_ * 0.001f));
  hold_step_ = 1000.0f / sample_rate_;
  follower_decay_ = (open_db_ - close_db_) / (0.013333334f * sample_rate_);
}

void LevelGate::process(std::span<float> samples) {
  // The state lives in locals: stores through the samples could alias the members and would
  // otherwise keep every step of the loop in memory.
  float position = position_, follower = follower_, hold_counter = hold_counter_;
  float gain_position = gain_position_, gain = gain_;
  bool open = open_;
  // Written without branches: on noise near the thresholds they would be mispredicted.
  for (float& x : samples) {
    const float a = std::fabs(x);
    open |= a > open_threshold_;
    // A NaN sample compares false and leaves the follower alone.
    follower = (a > follower ? a : follower) - follower_decay_;
    const bool closing = open & (close_threshold_ > follower);
    open &= !closing;
    hold_counter = closing ? 0.0f : hold_counter;
    hold_counter = open ? hold_counter : hold_counter + hold_step_;
    const float released = hold_counter > hold_threshold_ ? std::max(position - release_step_, 0.0f) : position;
    position = open ? std::min(position + attack_step_, 1.0f) : released;
    // The position rests at 0 or 1 most of the time; the cosine only follows a fade.
    if (position != gain_position) {
      gain_position = position;
      gain = (1.0f - std::cos(3.1415927f * position)) * 0.5f;
    }
    x = x * gain;
  }
  position_ = position, follower_ = follower, hold_counter_ = hold_counter;
  gain_position_ = gain_position, gain_ = gain;
  open_ = open;
}

}  // namespace processor
