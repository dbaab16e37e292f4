/*
 * Checks the non-owning planar view, the mono block that owns its samples, and the copy and gain
 * helpers that work through such views. A view takes channel pointers, a channel count and a frame
 * count, which may be less than the arrays hold. Shape and range violations end the process, so
 * they are tested as death tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "nrv-dsp/block.hpp"

using namespace nrv_dsp::block;

namespace {

TEST(PlanarBlock, ChannelsAreTheFirstFramesOfEachArray) {
  std::vector<float> a{1, 2, 3, 4}, b{5, 6, 7, 8};
  float* ptrs[] = {a.data(), b.data()};
  const PlanarBlock block(ptrs, 2, 3);
  EXPECT_EQ(block.num_channels(), 2u);
  EXPECT_EQ(block.num_frames(), 3u);
  EXPECT_EQ(block.channel(1).data(), b.data());
  EXPECT_EQ(block.channel(1).size(), 3u);
}

TEST(PlanarBlockDeath, ChannelOutOfRange) {
  std::vector<float> a(4);
  float* ptrs[] = {a.data()};
  const PlanarBlock block(ptrs, 1, 4);
  EXPECT_DEATH(block.channel(1), "channel 1 of a block with 1 channels");
  // The pointer array still has an entry here, so the check has to go by the channel count.
  const PlanarBlock empty(ptrs, 0, 4);
  EXPECT_DEATH(empty.channel(0), "channel 0 of a block with 0 channels");
}

TEST(MonoBlock, OwnsZeroedSamplesAndViewsThemAsOneChannel) {
  MonoBlock mono(5);
  EXPECT_EQ(mono.num_frames(), 5u);
  for (float x : mono.samples()) EXPECT_EQ(x, 0.0f);
  mono.samples()[2] = 7.0f;
  const PlanarBlock view = mono.planar();
  EXPECT_EQ(view.num_channels(), 1u);
  EXPECT_EQ(view.num_frames(), 5u);
  // The 7 written through samples() shows up in the view because both refer to the same storage.
  EXPECT_EQ(view.channel(0)[2], 7.0f);

  MonoBlock moved = std::move(mono);
  // A view taken after the move must reach the samples now owned by the new object.
  EXPECT_EQ(moved.planar().channel(0)[2], 7.0f);
}

TEST(Block, CopyWritesOnlyTheBlockFrames) {
  // The last element of each array lies beyond the two copied frames and acts as a guard.
  std::vector<float> s0{1, 2, 9}, s1{3, 4, 9}, d0{0, 0, -1}, d1{0, 0, -1};
  float* src[] = {s0.data(), s1.data()};
  float* dst[] = {d0.data(), d1.data()};
  copy(PlanarBlock(src, 2, 2), PlanarBlock(dst, 2, 2));
  EXPECT_EQ(d0, (std::vector<float>{1, 2, -1}));
  EXPECT_EQ(d1, (std::vector<float>{3, 4, -1}));
}

TEST(BlockDeath, CopyBetweenShapes) {
  std::vector<float> a(4), b(4);
  float* pa[] = {a.data()};
  float* pb[] = {b.data(), a.data()};
  EXPECT_DEATH(copy(PlanarBlock(pa, 1, 4), PlanarBlock(pb, 2, 4)), "block copy between shapes 1x4 and 2x4");
}

TEST(Block, GainOfExactlyOneTouchesNothing) {
  // A multiply by 1 would quieten a signalling NaN; an untouched block keeps its bits.
  const float signalling = std::bit_cast<float>(std::uint32_t{0x7fa00000});
  std::vector<float> a{signalling, 2.0f};
  float* ptrs[] = {a.data()};
  apply_gain(PlanarBlock(ptrs, 1, 2), 1.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a[0]), 0x7fa00000u);

  // Any real multiply changes the NaN's bits, which proves the check above would have noticed one.
  apply_gain(PlanarBlock(ptrs, 1, 2), 0.5f);
  EXPECT_EQ(a[1], 1.0f);
  EXPECT_NE(std::bit_cast<std::uint32_t>(a[0]), 0x7fa00000u);
}

}  // namespace
