/*
 * Checks the downmix of a planar block to one channel and the blend of a mono wet signal back into
 * every dry channel. Both take views, so the tests keep the samples in small owning helpers and
 * compare them after the call. Bitwise comparison is used where a path must not do arithmetic,
 * exact float comparison where the result is representable.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nrv-dsp/block_tools.hpp"

using nrv_dsp::block::MonoBlock;
using nrv_dsp::block::PlanarBlock;
using nrv_dsp::block_tools::downmix_to_mono;
using nrv_dsp::block_tools::mix_wet_dry;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// ptrs points into the vectors held by data. Copying a Planar copies those pointers unchanged, so
// a copy serves for its data but its block() would still view the source.
struct Planar {
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  Planar(std::initializer_list<std::vector<float>> channels) : data(channels) {
    for (auto& c : data) ptrs.push_back(c.data());
  }
  // The frame count comes from the first channel, so there must be at least one channel and the
  // others must be at least as long.
  PlanarBlock block() { return PlanarBlock(ptrs.data(), static_cast<std::uint16_t>(ptrs.size()), data[0].size()); }
};

std::vector<float> samples(MonoBlock& mono) { return {mono.samples().begin(), mono.samples().end()}; }

TEST(Downmix, OneChannelIsCopiedBitForBit) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  Planar in{{-0.0f, tiny, 1e30f, -3.5f}};
  MonoBlock mono(4);
  downmix_to_mono(in.block(), mono.planar());
  for (std::size_t i = 0; i < 4; ++i) {
    // Comparing bits tells -0.0f from 0.0f, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mono.samples()[i]), std::bit_cast<std::uint32_t>(in.data[0][i]));
  }
}

TEST(Downmix, IsTheMeanOfTheChannels) {
  Planar two{{1.0f, -2.0f}, {3.0f, 2.0f}};
  MonoBlock mono(2);
  downmix_to_mono(two.block(), mono.planar());
  EXPECT_EQ(samples(mono), (std::vector<float>{2.0f, 0.0f}));
}

TEST(Downmix, ThreeChannelsAreSummedThenMultipliedByTheF32Third) {
  Planar three{{1.0f, 1.0f}, {2.0f, 1.0f}, {4.0f, 1.0f}};
  MonoBlock mono(2);
  downmix_to_mono(three.block(), mono.planar());
  // 7 x f32(1/3) rounds to 2.3333335; 7 / 3 would give 2.3333333.
  ASSERT_NE(2.3333335f, 7.0f / 3.0f);
  EXPECT_EQ(mono.samples()[0], 2.3333335f);
  // Three times f32(1/3) lies just above 1 and rounds back to exactly 1.
  EXPECT_EQ(mono.samples()[1], 1.0f);
}

TEST(DownmixDeath, MonoBlockMustMatch) {
  Planar in{{1.0f, 2.0f}};
  MonoBlock wrong_length(3);
  EXPECT_DEATH(downmix_to_mono(in.block(), wrong_length.planar()), "mono block of 3 frames for a block of 2 frames");
  Planar two{{1.0f, 2.0f}, {1.0f, 2.0f}};
  // The frame counts agree here, so it is the channel count that fails.
  EXPECT_DEATH(downmix_to_mono(in.block(), two.block()), "mono block with 2 channels");
}

TEST(MixWetDry, LevelZeroLeavesTheDryBlockUntouched) {
  // Negative zero compares equal to zero and must take the same untouched path.
  for (const float level : {0.0f, -0.0f}) {
    Planar dry{{0.25f, -0.0f}, {NaN, 3.0f}};
    const Planar before = dry;
    Planar wet{{NaN, NaN, NaN}};  // neither its samples nor its length are looked at
    mix_wet_dry(wet.block(), dry.block(), level);
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < 2; ++i) {
        // A NaN is unequal even to itself, so the dry NaN can only be checked by its bits.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dry.data[c][i]), std::bit_cast<std::uint32_t>(before.data[c][i]));
      }
    }
  }
}

TEST(MixWetDry, LevelOneGivesTheWetSignalAndOtherLevelsBlend) {
  Planar dry{{5.0f, -7.0f}, {1.0f, 2.0f}};
  Planar wet{{0.5f, -0.25f}};
  mix_wet_dry(wet.block(), dry.block(), 1.0f);
  EXPECT_EQ(dry.data[0], wet.data[0]);
  // The single wet channel replaces both dry channels.
  EXPECT_EQ(dry.data[1], wet.data[0]);

  Planar dry2{{3.0f, 1.0f}};
  Planar wet2{{1.0f, 1.0f}};
  mix_wet_dry(wet2.block(), dry2.block(), 0.25f);
  EXPECT_EQ(dry2.data[0], (std::vector<float>{2.5f, 1.0f}));  // 1 x 0.25 + 3 x 0.75
}

// NaN is not equal to zero, so it must not be mistaken for the level that skips mixing.
TEST(MixWetDry, NanLevelIsMixed) {
  Planar dry{{1.0f}};
  Planar wet{{1.0f}};
  mix_wet_dry(wet.block(), dry.block(), NaN);
  EXPECT_TRUE(std::isnan(dry.data[0][0]));
}

TEST(MixWetDryDeath, MonoBlockMustMatch) {
  Planar dry{{1.0f, 2.0f}};
  Planar wet{{1.0f}};
  // The level has to be nonzero, since at zero the wet length is not examined.
  EXPECT_DEATH(mix_wet_dry(wet.block(), dry.block(), 0.5f), "mono block of 1 frames for a block of 2 frames");
}

}  // namespace
