#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "processor/level_gate.hpp"

using processor::LevelGate;

namespace {

// Feeds one sample and returns what comes out.
float feed(LevelGate& gate, float x) {
  gate.process(std::span(&x, 1));
  return x;
}

TEST(LevelGate, StepsPerSampleRate) {
  // The table is given to about eight digits; a few entries sit one or two f32 steps away.
  struct Row {
    std::uint32_t rate;
    float release, attack, hold, decay;
  };
  const Row rows[] = {
      {8000, 0.0003125f, 0.020833334f, 0.125f, 0.046875f},
      {16000, 0.00015625f, 0.010416667f, 0.0625f, 0.0234375f},
      {44100, 5.668934e-05f, 0.0037792893f, 0.022675738f, 0.0085034016f},
      {48000, 5.2083335e-05f, 0.0034722222f, 0.020833334f, 0.0078125f},
      {96000, 2.6041667e-05f, 0.0017361111f, 0.010416667f, 0.00390625f},
  };
  LevelGate gate;
  for (const Row& r : rows) {
    gate.set_sample_rate(r.rate);
    EXPECT_FLOAT_EQ(gate.release_step(), r.release) << r.rate;
    EXPECT_FLOAT_EQ(gate.attack_step(), r.attack) << r.rate;
    EXPECT_FLOAT_EQ(gate.hold_step(), r.hold) << r.rate;
    EXPECT_FLOAT_EQ(gate.follower_decay(), r.decay) << r.rate;
  }
}

TEST(LevelGate, CreatedFor48kHzAndClosed) {
  const LevelGate fresh;
  LevelGate derived;
  derived.set_sample_rate(48000);
  EXPECT_EQ(fresh.release_step(), derived.release_step());
  EXPECT_EQ(fresh.attack_step(), derived.attack_step());
  EXPECT_EQ(fresh.hold_step(), derived.hold_step());
  EXPECT_EQ(fresh.follower_decay(), derived.follower_decay());
  EXPECT_FALSE(fresh.is_open());
  EXPECT_EQ(fresh.position(), 0.0f);
  EXPECT_EQ(fresh.follower(), 0.0f);
  EXPECT_EQ(fresh.hold_counter(), 0.0f);
}

TEST(LevelGate, OpensFadesInClosesHoldsAndReleasesSampleExactly) {
  LevelGate gate;
  const float first = feed(gate, 0.5f);
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(gate.follower(), 0.4921875f);
  EXPECT_EQ(gate.position(), 0.0034722222f);
  EXPECT_NEAR(first / 0.5f, 2.97e-5f, 0.005e-5f);

  // Full open after 289 samples of f32 accumulation; from then on samples pass unchanged.
  int samples = 1;
  while (gate.position() < 1.0f) {
    feed(gate, 0.5f);
    ++samples;
    ASSERT_LT(samples, 1000);
  }
  EXPECT_EQ(samples, 289);
  EXPECT_EQ(feed(gate, 0.5f), 0.5f);

  // Zeros: the follower falls by 1/128 a sample and crosses 0.01 on the 62nd.
  int zeros = 0;
  while (gate.is_open()) {
    EXPECT_EQ(gate.follower(), 0.4921875f - 0.0078125f * static_cast<float>(zeros));
    feed(gate, 0.0f);
    ++zeros;
    ASSERT_LT(zeros, 1000);
  }
  EXPECT_EQ(zeros, 62);
  EXPECT_EQ(gate.hold_counter(), gate.hold_step());  // the closing sample counts

  // Position holds at 1 until the 4800th sample from the closing one.
  int since_close = 1;
  while (gate.position() == 1.0f) {
    feed(gate, 0.0f);
    ++since_close;
    ASSERT_LT(since_close, 10000);
  }
  EXPECT_EQ(since_close, 4800);

  int releasing = 1;
  while (gate.position() > 0.0f) {
    feed(gate, 0.0f);
    ++releasing;
    ASSERT_LT(releasing, 30000);
  }
  EXPECT_EQ(releasing, 19198);
  EXPECT_EQ(gate.follower(), -0.0078125f);  // silence settles at minus the decay
}

TEST(LevelGate, ThresholdsAreStrict) {
  // A sample just above the open threshold opens the gate and, after silence, closes it again at
  // once (the follower is already below 0.01); the restarted hold counter shows the opening.
  LevelGate gate;
  for (int i = 0; i < 3; ++i) feed(gate, 0.017782794f);
  EXPECT_FALSE(gate.is_open());
  EXPECT_GT(gate.hold_counter(), 2.5f * gate.hold_step());
  feed(gate, -std::nextafter(0.017782794f, 1.0f));
  EXPECT_EQ(gate.hold_counter(), gate.hold_step());

  // A follower landing exactly on 0.01 keeps the gate open.
  const float a = 0.01f + 0.0078125f;
  ASSERT_EQ(a - 0.0078125f, 0.01f);
  LevelGate exact;
  feed(exact, a);
  EXPECT_EQ(exact.follower(), 0.01f);
  EXPECT_TRUE(exact.is_open());
  feed(exact, 0.0f);
  EXPECT_FALSE(exact.is_open());
}

TEST(LevelGate, QuietOpeningAfterSilenceClosesWithinTheSample) {
  LevelGate gate;
  for (int i = 0; i < 40; ++i) feed(gate, 0.5f);
  for (int i = 0; i < 70; ++i) feed(gate, 0.0f);  // closes on the 62nd zero, then holds
  ASSERT_FALSE(gate.is_open());
  const float position = gate.position();
  ASSERT_GT(position, 0.3f);
  ASSERT_LT(position, 0.4f);

  const float out = feed(gate, 0.0178f);
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.position(), position);  // not raised
  EXPECT_EQ(gate.hold_counter(), gate.hold_step());  // restarted
  EXPECT_NEAR(out, 0.0178f * 0.5f * (1.0f - std::cos(3.14159265f * position)), 1e-7f);
}

TEST(LevelGate, At16kHzTheDecayOutrunsModerateSamples) {
  for (const float a : {0.0178f, 0.025f, 0.0334f}) {
    LevelGate gate;
    gate.set_sample_rate(16000);
    for (int i = 0; i < 10; ++i) feed(gate, 0.0f);
    feed(gate, a);
    EXPECT_FALSE(gate.is_open()) << a;
    EXPECT_EQ(gate.position(), 0.0f) << a;
  }
  LevelGate gate;
  gate.set_sample_rate(16000);
  for (int i = 0; i < 10; ++i) feed(gate, 0.0f);
  feed(gate, 0.0335f);
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(gate.position(), gate.attack_step());
}

TEST(LevelGate, SetSampleRateClosesTheGate) {
  LevelGate gate;
  for (int i = 0; i < 400; ++i) feed(gate, 0.5f);
  ASSERT_EQ(gate.position(), 1.0f);
  gate.set_sample_rate(48000);
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.position(), 0.0f);
  EXPECT_EQ(gate.follower(), 0.0f);
  EXPECT_EQ(gate.hold_counter(), 0.0f);
  EXPECT_EQ(feed(gate, 0.01f), 0.0f);
  EXPECT_GT(feed(gate, 0.5f), 0.0f);
}

TEST(LevelGate, NanNeitherOpensNorRaisesTheFollower) {
  LevelGate gate;
  const float out = feed(gate, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(out));
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.follower(), -0.0078125f);

  for (int i = 0; i < 10; ++i) feed(gate, 0.5f);
  feed(gate, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(gate.follower(), 0.4921875f - 0.0078125f);
  EXPECT_TRUE(gate.is_open());
}

TEST(LevelGate, StateCarriesAcrossBlocks) {
  std::vector<float> whole(600, 0.3f), split = whole;
  LevelGate one, two;
  one.process(whole);
  two.process(std::span(split).first(250));
  two.process(std::span(split).subspan(250));
  EXPECT_EQ(whole, split);
}

}  // namespace
