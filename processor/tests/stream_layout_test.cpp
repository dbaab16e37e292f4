/*
 * Checks the buffer sizes and latencies that plan_stream derives from a model's timing and a
 * stream's rate, channels and block size. A table of worked layouts is run against both model
 * timings, and separate tests cover the rate limits, empty streams, hops that round to zero and
 * sizes that overflow. Only the planning arithmetic is exercised, so block sizes far too large to
 * allocate can be tried.
 */
#include "processor/stream_layout.hpp"

#include <gtest/gtest.h>

namespace processor {
namespace {

// The embedded models: 161 bins at 16 kHz, 481 bins at 48 kHz, two hops of delay.
constexpr ModelTiming kModel16k{16000, 161, 2};
constexpr ModelTiming kModel48k{48000, 481, 2};

struct LayoutCase {
  std::uint32_t rate;
  std::size_t frames;
  bool variable;
  // In each row input plus output latency equals the extra buffering, the dry latency is three
  // hops and the output delay is that plus the extra. For 256 frames on a hop of 480 the extra is
  // 480 - gcd(480, 256) = 448, the ring holds 448 + 480 = 928, the delay is 1440 + 448 = 1888 and
  // the dry ring 1888 + 1440 = 3328.
  StreamLayout expected;
};

// The suite takes its test names from this text, so it must stay unique per row and use only
// letters, digits and underscores.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.rate << "Hz_" << c.frames << "frames" << (c.variable ? "_variable" : "");
}

class StreamLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StreamLayoutTable, MatchesForBothModelRates) {
  const LayoutCase& c = GetParam();
  // One expected layout serves both models because their hops last the same 10 ms (160 samples at
  // 16 kHz, 480 at 48 kHz) and both delay by two hops.
  for (const ModelTiming& model : {kModel16k, kModel48k}) {
    const auto layout = plan_stream(model, {c.rate, 2, c.frames, c.variable});
    ASSERT_TRUE(layout.ok());
    const StreamLayout& got = layout.value();
    const StreamLayout& want = c.expected;
    EXPECT_EQ(got.hop_len, want.hop_len);
    EXPECT_EQ(got.extra_buffering, want.extra_buffering);
    EXPECT_EQ(got.ring_capacity, want.ring_capacity);
    EXPECT_EQ(got.input_latency, want.input_latency);
    EXPECT_EQ(got.output_latency, want.output_latency);
    EXPECT_EQ(got.output_delay, want.output_delay);
    EXPECT_EQ(got.dry_capacity, want.dry_capacity);
    EXPECT_EQ(got.dry_latency, want.dry_latency);
  }
}

// hop, extra, ring capacity, input latency, output latency, output delay, dry capacity, dry latency
INSTANTIATE_TEST_SUITE_P(
    Examples, StreamLayoutTable,
    ::testing::Values(LayoutCase{48000, 480, false, {480, 0, 480, 0, 0, 1440, 2880, 1440}},
                      LayoutCase{48000, 256, false, {480, 448, 928, 448, 0, 1888, 3328, 1440}},
                      LayoutCase{48000, 1024, false, {480, 448, 1472, 0, 448, 1888, 3328, 1440}},
                      LayoutCase{48000, 480, true, {480, 480, 960, 0, 480, 1920, 3360, 1440}},
                      LayoutCase{16000, 160, false, {160, 0, 160, 0, 0, 480, 960, 480}},
                      LayoutCase{22050, 220, false, {221, 220, 441, 220, 0, 883, 1546, 663}}),
    ::testing::PrintToStringParamName());

TEST(StreamLayout, SampleRateBoundsAreInclusive) {
  EXPECT_TRUE(plan_stream(kModel48k, {8000, 1, 80, false}).ok());
  EXPECT_TRUE(plan_stream(kModel48k, {192000, 1, 1920, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {7999, 1, 80, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {192001, 1, 1920, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {0, 1, 80, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {UINT32_MAX, 1, 80, false}).ok());
}

TEST(StreamLayout, RejectsEmptyLayouts) {
  EXPECT_FALSE(plan_stream(kModel48k, {48000, 0, 480, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {48000, 1, 0, false}).ok());
  EXPECT_FALSE(plan_stream(kModel48k, {48000, 1, 0, true}).ok());
}

TEST(StreamLayout, HopOfZeroIsUnsupported) {
  // Two bins at 48 kHz: 1/48000 s per hop, a quarter sample at 12 kHz.
  const ModelTiming tiny{48000, 2, 0};
  EXPECT_EQ(hop_at_rate(tiny, 12000), 0u);
  EXPECT_FALSE(plan_stream(tiny, {12000, 1, 1, false}).ok());
  EXPECT_EQ(hop_at_rate(tiny, 24000), 1u);  // half a sample rounds away from zero
  EXPECT_TRUE(plan_stream(tiny, {24000, 1, 1, false}).ok());
  // Without bins or without a model rate there is no hop length to derive, so both must come back
  // as errors.
  EXPECT_FALSE(plan_stream(ModelTiming{48000, 0, 2}, {48000, 1, 480, false}).ok());
  EXPECT_FALSE(plan_stream(ModelTiming{0, 481, 2}, {48000, 1, 480, false}).ok());
}

// A hop is one sample fewer than the bins at the model's rate, scaled to the stream's: 160 * 22050
// / 16000 = 220.5, which rounds to 221.
TEST(StreamLayout, HopFollowsTheModelGridAtEveryRate) {
  EXPECT_EQ(hop_at_rate(kModel16k, 8000), 80u);
  EXPECT_EQ(hop_at_rate(kModel48k, 44100), 441u);
  EXPECT_EQ(hop_at_rate(kModel16k, 22050), 221u);
  EXPECT_EQ(hop_at_rate(kModel48k, 192000), 1920u);
}

TEST(StreamLayout, SizesBeyondTheWordAreUnsupported) {
  struct Case {
    std::uint16_t channels;
    std::size_t frames;
    bool ok;
  };
  // The accepted rows both need about half the word: SIZE_MAX / 128 frames x 16 channels x 4 bytes
  // is SIZE_MAX / 2. The row that wraps to 0 samples matters because a check on the product alone
  // would take it for a tiny stream.
  const Case cases[] = {
      {1, SIZE_MAX, false},           // ring capacity = extra + frames wraps
      {1, SIZE_MAX / 2, false},       // one ring's bytes wrap
      {1, SIZE_MAX / 8, true},        // half the word in bytes
      {2, SIZE_MAX / 8, false},       // two such rings do not fit
      {8, SIZE_MAX / 8 + 1, false},   // channels x frames wraps to 0 samples
      {16, SIZE_MAX / 128, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_stream(kModel48k, {48000, c.channels, c.frames, false}).ok(), c.ok)
        << c.channels << " channels of " << c.frames << " frames";
  }
}

}  // namespace
}  // namespace processor
