/*
 * Checks a single-channel float ring, the planar set of rings built on it, and the delay that
 * passes blocks through such a set. Moves on a ring may be partial and report how many samples
 * went through; block moves report whether the whole block did. Configuring a set prefills it with
 * zeros, and that standing fill is what becomes the delay. The single ring is also run against a
 * deque as a plain model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "nrv-dsp/processors/delay.hpp"
#include "nrv-dsp/ringbuffer/local.hpp"

using nrv_dsp::block::PlanarBlock;
using nrv_dsp::processors::delay::Delay;
using nrv_dsp::ringbuffer::PlanarRingbuf;
using nrv_dsp::ringbuffer::Ringbuf;

namespace {

// The result is cut to the count the ring reports, so its length tells how many samples were
// really there.
std::vector<float> pop(Ringbuf& ring, std::size_t n) {
  std::vector<float> out(n, -1.0f);
  out.resize(ring.pop(out));
  return out;
}

// The indices run from 0 to 2 x capacity - 1. Equal indices mean empty and a distance of capacity
// means full, two states that slot numbers alone could not tell apart.
TEST(Ringbuf, FullRingKeepsWriteIndexApartFromReadIndex) {
  Ringbuf ring(4);
  EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3, 4}), 4u);
  EXPECT_EQ(ring.occupied(), 4u);
  EXPECT_EQ(ring.vacant(), 0u);
  EXPECT_EQ(ring.write_index(), 4u);
  EXPECT_EQ(ring.read_index(), 0u);
  EXPECT_EQ(ring.push(std::vector<float>{5}), 0u);

  EXPECT_EQ(pop(ring, 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ring.push(std::vector<float>{5, 6, 7}), 3u);  // slots 0 .. 2 again
  EXPECT_EQ(ring.write_index(), 7u);
  // Sample 4 comes from slot 3 and the rest from slots 0 to 2, so this pop crosses the end of the
  // storage.
  EXPECT_EQ(pop(ring, 10), (std::vector<float>{4, 5, 6, 7}));
  EXPECT_EQ(ring.occupied(), 0u);
  EXPECT_EQ(ring.push(std::vector<float>{8, 9}), 2u);  // write index wraps from 7 past 8 to 1
  EXPECT_EQ(ring.write_index(), 1u);
  EXPECT_EQ(ring.occupied(), 2u);
  EXPECT_EQ(pop(ring, 2), (std::vector<float>{8, 9}));
}

TEST(Ringbuf, ShortMovesReportTheirCountAndLeaveTheRestOfTheSlice) {
  Ringbuf ring(5);
  EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3, 4, 5, 6, 7}), 5u);
  std::vector<float> out(8, -1.0f);
  EXPECT_EQ(ring.pop(out), 5u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, -1, -1, -1}));
}

TEST(Ringbuf, AgreesWithAQueueOverManyWrappingMoves) {
  for (std::size_t capacity : {1u, 3u, 7u, 64u}) {
    Ringbuf ring(capacity);
    std::deque<float> model;
    std::mt19937 rng(static_cast<unsigned>(capacity));
    float next = 0.0f;
    for (int step = 0; step < 2000; ++step) {
      // Counts from 0 to capacity + 2 include empty moves and moves larger than the ring.
      const std::size_t n = rng() % (capacity + 3);
      if (rng() % 2 == 0) {
        std::vector<float> in(n);
        // At most 2000 steps of 66 values keep next far below 2^24, so each float is exact and
        // distinct.
        for (float& x : in) x = next++;
        const std::size_t took = ring.push(in);
        ASSERT_EQ(took, std::min(n, capacity - model.size()));
        // Only the accepted prefix enters the model; refused samples are dropped on both sides.
        model.insert(model.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(took));
      } else {
        const std::vector<float> out = pop(ring, n);
        ASSERT_EQ(out.size(), std::min(n, model.size()));
        for (float x : out) {
          ASSERT_EQ(x, model.front());
          model.pop_front();
        }
      }
      ASSERT_EQ(ring.occupied(), model.size());
      ASSERT_EQ(ring.vacant(), capacity - model.size());
      ASSERT_LT(ring.write_index(), 2 * capacity);
      ASSERT_LT(ring.read_index(), 2 * capacity);
    }
  }
}

// Channel arrays with a PlanarBlock over their first `frames` samples.
struct Channels {
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  Channels(std::size_t channels, std::size_t length, float fill) : data(channels, std::vector<float>(length, fill)) {
    for (auto& c : data) ptrs.push_back(c.data());
  }
  PlanarBlock block(std::size_t frames) {
    return PlanarBlock(ptrs.data(), static_cast<std::uint16_t>(ptrs.size()), frames);
  }
};

TEST(PlanarRingbuf, ConfigureFillsEveryRingWithLatencyZeros) {
  PlanarRingbuf rings;
  rings.configure(2, 10, 3);
  EXPECT_EQ(rings.num_channels(), 2u);
  EXPECT_EQ(rings.occupied_frames(), 3u);
  EXPECT_EQ(rings.ring(1).occupied(), 3u);

  Channels out(2, 5, 7.0f);
  // The pop fails because 3 of the 5 frames exist, yet it still hands over those 3 and empties the
  // rings.
  EXPECT_FALSE(rings.pop_block(out.block(5)));
  for (const auto& c : out.data) EXPECT_EQ(c, (std::vector<float>{0, 0, 0, 7, 7}));
  EXPECT_EQ(rings.occupied_frames(), 0u);

  // Configuring again starts afresh; 9 is the largest latency a capacity of 10 accepts.
  rings.configure(2, 10, 9);
  EXPECT_EQ(rings.occupied_frames(), 9u);
  EXPECT_EQ(rings.ring(0).vacant(), 1u);
}

TEST(PlanarRingbufDeath, LatencyMustBeBelowCapacity) {
  PlanarRingbuf rings;
  EXPECT_DEATH(rings.configure(2, 10, 10), "assertion failed: latency < frame_capacity");
  // The death test above ran configure in a child process, so this set still has no channels.
  EXPECT_DEATH((void)rings.occupied_frames(), "ring set without channels");
}

TEST(PlanarRingbuf, ResetDiscardsContentsAndRestoresTheLatency) {
  PlanarRingbuf rings;
  rings.configure(2, 8, 2);
  Channels in(2, 5, 1.0f);
  ASSERT_TRUE(rings.push_block(in.block(5)));
  rings.reset();
  EXPECT_EQ(rings.occupied_frames(), 2u);
  EXPECT_EQ(rings.ring(1).occupied(), 2u);
  Channels out(2, 2, 7.0f);
  EXPECT_TRUE(rings.pop_block(out.block(2)));
  // Zeros rather than ones show that the pushed samples are gone and the latency was refilled.
  for (const auto& c : out.data) EXPECT_EQ(c, (std::vector<float>{0, 0}));
}

TEST(PlanarRingbuf, PushBlockReportsAShortRingAndMovesOnlySharedChannels) {
  PlanarRingbuf rings;
  rings.configure(2, 4, 1);
  Channels wide(3, 3, 1.0f);
  // One latency frame plus three pushed ones exactly fill the capacity of 4.
  EXPECT_TRUE(rings.push_block(wide.block(3)));  // the third channel has no ring
  EXPECT_EQ(rings.ring(1).occupied(), 4u);
  EXPECT_FALSE(rings.push_block(wide.block(1)));
  EXPECT_EQ(rings.occupied_frames(), 4u);

  Channels out(2, 3, 0.0f);
  EXPECT_TRUE(rings.pop_block(out.block(3)));
  // The latency zero leaves first, ahead of two of the three pushed ones.
  EXPECT_EQ(out.data[0], (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(rings.occupied_frames(), 1u);
}

TEST(Delay, ProcessorLatencyAt48kHzDelaysByThreeHops) {
  constexpr std::size_t hop = 480;
  Delay delay;
  delay.configure(2, 2880, 1440);
  EXPECT_EQ(delay.latency(), 1440u);
  Channels block(2, hop, 0.0f);
  std::vector<std::vector<float>> sent;
  for (std::size_t h = 0; h < 12; ++h) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Values start at 1, so none can pass for a latency zero. The 12 hops span 5760 frames,
      // below the 100000 channel offset, so the two channels never share a value.
      for (std::size_t i = 0; i < hop; ++i) block.data[c][i] = static_cast<float>(1 + c * 100000 + h * hop + i);
    }
    // The input must be saved first, because process overwrites the block in place.
    sent.push_back(block.data[0]);
    sent.push_back(block.data[1]);
    delay.process(block.block(hop));
    for (std::size_t c = 0; c < 2; ++c) {
      if (h < 3) {
        EXPECT_EQ(block.data[c], std::vector<float>(hop, 0.0f)) << "hop " << h;
      } else {
        // sent holds two entries per hop: at hop 5, channel 1 expects entry (5 - 3) x 2 + 1 = 5,
        // its input from hop 2.
        EXPECT_EQ(block.data[c], sent[(h - 3) * 2 + c]) << "hop " << h << " channel " << c;
      }
    }
  }
}

TEST(DelayDeath, RingWithoutRoomForABlock) {
  Delay delay;
  // With 3 of 4 frames taken, a push of 2 cannot fit. Popping first would have made room, so the
  // failure also shows that the push comes first.
  delay.configure(1, 4, 3);
  Channels block(1, 2, 1.0f);
  // The parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(delay.process(block.block(2)), "assertion failed: self.rb.push_block\\(block\\)");
}

}  // namespace
