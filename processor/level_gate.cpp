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
  for (float& x : samples) {
    const float a = std::fabs(x);
    if (a > open_threshold_ && !open_) open_ = true;
    // A NaN sample compares false and leaves the follower alone.
    follower_ = (a > follower_ ? a : follower_) - follower_decay_;
    if (open_ && close_threshold_ > follower_) {
      open_ = false;
      hold_counter_ = 0.0f;
    }
    if (open_) {
      position_ = std::min(position_ + attack_step_, 1.0f);
    } else {
      hold_counter_ = hold_counter_ + hold_step_;
      if (hold_counter_ > hold_threshold_) position_ = std::max(position_ - release_step_, 0.0f);
    }
    // The position rests at 0 or 1 most of the time; the cosine only follows a fade.
    if (position_ != gain_position_) {
      gain_position_ = position_;
      gain_ = (1.0f - std::cos(3.1415927f * position_)) * 0.5f;
    }
    x = x * gain_;
  }
}

}  // namespace processor
