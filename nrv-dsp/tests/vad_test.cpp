/*
 * Pins down the energy-based speech decision hop by hop, together with the Duration arithmetic
 * behind its hold and minimum-speech times. Synthetic hops go through run(), and the result is
 * compared with a string of one letter per hop. A loud hop reports speech once its unbroken run is
 * long enough, while a quiet hop still reports it as long as enough loud slots remain in the
 * window. That state lives in the VadProcessor, so successive run() calls on one object continue
 * from each other unless configure or set_timing clears the history in between.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nrv-dsp/processors/vad.hpp"

using namespace nrv_dsp::processors::vad;

namespace {

constexpr std::size_t HOP = 480;
// The energy of a loud hop is 480 * 0.01^2 = 0.048, far above the default threshold of 1e-6; a
// quiet hop has exactly 0.
const std::vector<float> LOUD(HOP, 0.01f);
const std::vector<float> QUIET(HOP, 0.0f);

// Feeds a pattern of 'L' (loud) and '.' (quiet) hops; returns the decisions as 'T' / 'F'.
std::string run(VadProcessor& vad, const std::string& pattern) {
  std::string out;
  for (char hop : pattern) {
    vad.process_frame(hop == 'L' ? LOUD : QUIET);
    out += vad.speech_detected() ? 'T' : 'F';
  }
  return out;
}

TEST(Duration, RoundsTheExactValueToTheNearestNanosecondTiesToEven) {
  struct Case {
    float secs;
    Duration want;
  };
  // The expected values come from the exact binary value of the float, not from its decimal
  // spelling: 0.05f is 50000000.745 ns, hence 50000001. The last case is the largest float below
  // 2^64, which is 2^64 - 2^40, so the seconds need the full unsigned 64-bit range.
  const Case cases[] = {
      {0.0f, {0, 0}},
      {0.05f, {0, 50000001}},           // 0.0500000007450580596923828125 s
      {0.2f, {0, 200000003}},           // 0.20000000298023223876953125 s
      {1.0f / 1024, {0, 976562}},       // 976562.5 ns, to even below
      {3.0f / 1024, {0, 2929688}},      // 2929687.5 ns, to even above
      {1.5f, {1, 500000000}},
      {6e-10f, {0, 1}},
      {1e-10f, {0, 0}},
      {std::numeric_limits<float>::denorm_min(), {0, 0}},
      {4294967296.0f, {4294967296u, 0}},
      {1.8446743e19f, {18446742974197923840u, 0}},
  };
  for (const Case& c : cases) {
    const Duration d = Duration::from_secs_f32(c.secs);
    EXPECT_EQ(d.secs, c.want.secs) << c.secs;
    EXPECT_EQ(d.nanos, c.want.nanos) << c.secs;
  }
}

TEST(Duration, ReadsBackAsF32Seconds) {
  // Exact equality is expected although nanoseconds round. Near 0.05 neighbouring floats lie about
  // 3.7 ns apart, so an error of at most half a nanosecond still reads back as the same float.
  for (float secs : {0.05f, 0.2f, 0.015f, 0.0f, 1.5f, 0.3f}) {
    EXPECT_EQ(Duration::from_secs_f32(secs).as_secs_f32(), secs);
  }
  EXPECT_EQ((Duration{2, 250000000}).as_secs_f32(), 2.25f);
}

TEST(DurationDeath, OnlyFiniteNonNegativeSeconds) {
  EXPECT_DEATH(Duration::from_secs_f32(-0.001f), "is not a duration");
  EXPECT_DEATH(Duration::from_secs_f32(std::numeric_limits<float>::quiet_NaN()), "is not a duration");
  EXPECT_DEATH(Duration::from_secs_f32(std::numeric_limits<float>::infinity()), "is not a duration");
  // 2^64 is the first float that no longer fits the seconds field; the float just below it is
  // accepted in the cases above.
  EXPECT_DEATH(Duration::from_secs_f32(18446744073709551616.0f), "is not a duration");
}

TEST(FramesToDuration, SpansOneHopFewerThanFrames) {
  // 21 frames have 20 hops between them: 20 * 480 / 48000 = 0.2 s, with the nanoseconds of 0.2f
  // rather than a round 200000000.
  EXPECT_EQ(frames_to_duration(21, 48000, 480), (Duration{0, 200000003}));
  EXPECT_EQ(frames_to_duration(21, 48000, 480).as_secs_f32(), 0.2f);
  EXPECT_EQ(frames_to_duration(6, 16000, 160), Duration::from_secs_f32(0.05f));
  EXPECT_EQ(frames_to_duration(1, 48000, 480), Duration{});
  // Zero frames must give zero as well; subtracting one from an unsigned zero would wrap to a huge
  // span.
  EXPECT_EQ(frames_to_duration(0, 48000, 480), Duration{});
}

TEST(VadProcessor, DefaultsAt48kHz) {
  const VadProcessor vad(48000, HOP);
  EXPECT_EQ(vad.window_len(), 6u);
  EXPECT_EQ(vad.hold_frames(), 3u);
  EXPECT_EQ(vad.min_speech_frames(), 0u);
  EXPECT_EQ(vad.energy_threshold(), 1e-6f);
  EXPECT_FALSE(vad.speech_detected());
  // The whole history spans 0.2 s at this timing, which makes it 21 slots long.
  EXPECT_EQ(frames_to_duration(VAD_HISTORY_LEN, 48000, HOP).as_secs_f32(), 0.2f);
}

TEST(VadProcessor, LoudnessIsTheHopEnergyAgainstTheThreshold) {
  VadProcessor vad(48000, HOP);
  // Energy is the sum over the hop, not the mean: 480 * (4.57e-5)^2 is about 1.0025e-6, and
  // 4.55e-5 gives about 0.994e-6.
  vad.process_frame(std::vector<float>(HOP, 4.57e-5f));  // 480 a^2 just above 1e-6
  EXPECT_TRUE(vad.speech_detected());
  vad.configure(0.0f, 0.0f, 6.0f);  // no hold
  vad.process_frame(std::vector<float>(HOP, 4.55e-5f));  // just below
  EXPECT_FALSE(vad.speech_detected());
}

TEST(VadProcessor, HoldsThroughThreeQuietHopsAfterSixLoudOnes) {
  VadProcessor vad(48000, HOP);
  // The first loud hop reports at once because no minimum is set. Three quiet hops leave 3 of the
  // 6 slots loud, which meets hold_frames; the fourth leaves 2 and ends the speech.
  EXPECT_EQ(run(vad, "LLLLLL......"), "TTTTTTTTTFFF");
}

TEST(VadProcessor, HoldSettingsGiveTheWindow) {
  VadProcessor vad(48000, HOP);
  vad.configure(0.2f, 0.0f, 6.0f);
  EXPECT_EQ(vad.window_len(), 21u);
  EXPECT_EQ(vad.hold_frames(), 10u);
  // All 21 slots loud; each quiet hop clears one, and 10 loud slots still hold.
  EXPECT_EQ(run(vad, std::string(30, 'L') + std::string(13, '.')), std::string(41, 'T') + "FF");

  vad.configure(0.0f, 0.0f, 6.0f);
  EXPECT_EQ(vad.window_len(), 1u);
  EXPECT_EQ(vad.hold_frames(), 1u);
  // With a single slot a quiet hop overwrites the only loud one, so the decision follows each hop
  // directly.
  EXPECT_EQ(run(vad, "LLL.L."), "TTTFTF");

  vad.configure(5.0f, 0.0f, 6.0f);  // far beyond the history
  EXPECT_EQ(vad.window_len(), 21u);
}

TEST(VadProcessor, MinimumSpeechDelaysTheFirstReport) {
  VadProcessor vad(48000, HOP);
  vad.configure(0.0f, 0.015f, 6.0f);  // roundf(1.5) = 2 hops
  EXPECT_EQ(vad.min_speech_frames(), 2u);
  // The quiet hop breaks the run, so the next loud hop counts from one again and only the second
  // one reports.
  EXPECT_EQ(run(vad, ".LLL.LL"), "FFTTFFT");

  for (float minimum : {0.0f, 0.005f, 0.014f}) {  // 0, and values that round to 1
    vad.configure(0.0f, minimum, 6.0f);
    EXPECT_EQ(run(vad, ".L"), "FT") << minimum;
  }
}

TEST(VadProcessor, LoudHopAfterAPauseWaitsForTheRunEvenWithAFullWindow) {
  VadProcessor vad(48000, HOP);
  vad.configure(0.2f, 0.03f, 6.0f);
  ASSERT_EQ(vad.min_speech_frames(), 3u);
  // The quiet hop still reads T because 20 loud slots remain, yet the two loud hops after it read
  // F: a loud hop is judged by its run of 3, not by the window.
  EXPECT_EQ(run(vad, std::string(25, 'L') + ".LLL"), "FFT" + std::string(22, 'T') + "TFFT");
}

TEST(VadProcessor, EqualEnergyAndNanAreQuiet) {
  VadProcessor vad(48000, 4);
  // A sensitivity of 0 gives a threshold of 10^0 = 1, and the one-slot window keeps an earlier
  // loud hop from hiding a quiet result.
  vad.configure(0.0f, 0.0f, 0.0f);
  ASSERT_EQ(vad.energy_threshold(), 1.0f);
  vad.process_frame(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f});  // energy exactly 1
  EXPECT_FALSE(vad.speech_detected());
  vad.process_frame(std::vector<float>{0.5f, 0.5f, 0.5f, 0.50001f});
  EXPECT_TRUE(vad.speech_detected());
  // The NaN makes the whole sum NaN, which compares as not above the threshold despite the large
  // samples around it.
  vad.process_frame(std::vector<float>{10.0f, std::numeric_limits<float>::quiet_NaN(), 10.0f, 10.0f});
  EXPECT_FALSE(vad.speech_detected());
}

TEST(VadProcessor, SensitivityIsTheThresholdExponent) {
  VadProcessor vad(48000, HOP);
  vad.configure(0.05f, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(vad.energy_threshold(), 0.1f);
  vad.configure(0.05f, 0.0f, 15.0f);
  EXPECT_FLOAT_EQ(vad.energy_threshold(), 1e-15f);
}

TEST(VadProcessor, ConfigureClearsTheHistoryButKeepsTheDecision) {
  VadProcessor vad(48000, HOP);
  EXPECT_EQ(run(vad, "LLL"), "TTT");
  vad.configure(0.05f, 0.0f, 6.0f);
  EXPECT_TRUE(vad.speech_detected());
  // Had the slots survived, this quiet hop would leave 3 loud ones, enough for hold_frames = 3,
  // and read T.
  EXPECT_EQ(run(vad, "."), "F");  // the three loud slots are gone
}

TEST(VadProcessor, RetimingKeepsTheDurations) {
  VadProcessor vad(48000, HOP);
  vad.set_timing(16000, 160);
  EXPECT_EQ(vad.window_len(), 6u);
  EXPECT_EQ(vad.hold_frames(), 3u);
  EXPECT_EQ(vad.sample_rate(), 16000u);
  EXPECT_EQ(vad.hop(), 160u);

  VadProcessor at44(48000, HOP);
  at44.set_timing(44100, 441);
  EXPECT_EQ(at44.window_len(), 6u);

  // 3 hops of 10 ms stay 3 hops of 10 ms; at 5 ms hops they become 6, the window 11 slots.
  VadProcessor vad2(48000, HOP);
  vad2.configure(0.2f, 0.03f, 6.0f);
  vad2.set_timing(16000, 160);
  EXPECT_EQ(vad2.min_speech_frames(), 3u);
  EXPECT_EQ(vad2.window_len(), 21u);
  VadProcessor vad3(48000, HOP);
  vad3.configure(0.05f, 0.03f, 6.0f);
  // Halving the hop to 5 ms doubles the hops in between: 0.05 s is 10 hops plus one slot, and 0.03
  // s is 6 hops.
  vad3.set_timing(48000, 240);
  EXPECT_EQ(vad3.min_speech_frames(), 6u);
  EXPECT_EQ(vad3.window_len(), 11u);
  EXPECT_EQ(vad3.hold_frames(), 5u);
}

TEST(VadProcessor, RetimingKeepsThresholdAndDecisionAndClearsTheHistory) {
  VadProcessor vad(48000, HOP);
  vad.configure(0.05f, 0.0f, 3.0f);
  const float threshold = vad.energy_threshold();
  EXPECT_EQ(run(vad, "LLL"), "TTT");
  vad.set_timing(16000, 160);
  EXPECT_EQ(vad.energy_threshold(), threshold);
  EXPECT_TRUE(vad.speech_detected());
  // The frame length follows the new hop of 160 samples, so the shared QUIET hop does not fit
  // here.
  vad.process_frame(std::vector<float>(160, 0.0f));
  EXPECT_FALSE(vad.speech_detected());
}

}  // namespace
