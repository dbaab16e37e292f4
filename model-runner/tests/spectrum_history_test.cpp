/*
 * Checks the history on shapes small enough to work out each element by hand: frame order, flat
 * layout, a single frame, a short spectrum, the borrowed view, clearing and the assertion on
 * excess bins. Each test builds its own history, so their order does not matter.
 */
#include "model-runner/spectrum_history.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

namespace model_runner {
namespace {

using C = std::complex<float>;

TEST(SpectrumHistory, ThreeHopsFillTheNewestFramesOldestFirst) {
  SpectrumHistory history(3, 5);
  const std::vector<std::vector<C>> hops{{{1, -1}, {2, -2}, {3, -3}},
                                         {{10, -10}, {20, -20}, {30, -30}},
                                         {{100, -100}, {200, -200}, {300, -300}}};
  for (const auto& s : hops) history.push(s);
  for (std::size_t b = 0; b < 3; ++b) {
    const float want[5] = {0, 0, hops[0][b].real(), hops[1][b].real(), hops[2][b].real()};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(history.at(0, b, i), want[i]) << "bin " << b << " frame " << i;
      // Every imaginary part sent is the negated real part, so one table serves both planes; the
      // untouched zeros still match because -0 equals 0.
      EXPECT_EQ(history.at(1, b, i), -want[i]) << "bin " << b << " frame " << i;
    }
  }
  // Flat layout: plane, then bin, then frame.
  EXPECT_EQ(history.values()[1 * 15 + 2 * 5 + 4], -300.0f);
}

TEST(SpectrumHistory, SingleFrameHoldsOnlyTheNewest) {
  SpectrumHistory history(2, 1);
  history.push(std::vector<C>{{1, 2}, {3, 4}});
  history.push(std::vector<C>{{5, 6}, {7, 8}});
  // One frame leaves nothing to shift, so each plane is just one value per bin, real parts first.
  EXPECT_EQ((std::vector<float>(history.values().begin(), history.values().end())),
            (std::vector<float>{5, 7, 6, 8}));
}

TEST(SpectrumHistory, ShorterSpectrumReplacesOnlyItsBins) {
  SpectrumHistory history(3, 2);
  history.push(std::vector<C>{{1, 0}, {2, 0}, {3, 0}});
  history.push(std::vector<C>{{9, 0}});
  EXPECT_EQ(history.at(0, 0, 1), 9.0f);
  EXPECT_EQ(history.at(0, 1, 1), 2.0f);  // the shifted-in value of the same row stays
  EXPECT_EQ(history.at(0, 2, 1), 3.0f);
  // The shift moved the first 3 to the older frame, so bin 2 now holds it twice.
  EXPECT_EQ(history.at(0, 2, 0), 3.0f);
}

TEST(SpectrumHistory, ViewIsBorrowedWithPlaneBinFrameStrides) {
  SpectrumHistory history(3, 5);
  auto view = history.view();
  EXPECT_EQ(view.storage_kind(), zubrik::tensor::StorageKind::Borrowed);
  EXPECT_EQ((std::vector<std::size_t>(view.shape().begin(), view.shape().end())),
            (std::vector<std::size_t>{1, 2, 3, 5}));
  // Strides count elements and are the products of the later dimensions, such as 2 x 3 x 5 = 30.
  EXPECT_EQ(view.stride(0), 30u);
  EXPECT_EQ(view.stride(1), 15u);
  EXPECT_EQ(view.stride(2), 5u);
  EXPECT_EQ(view.stride(3), 1u);
  EXPECT_EQ(view.data(), history.values().data());
}

TEST(SpectrumHistory, ClearZeroesEverything) {
  SpectrumHistory history(2, 3);
  history.push(std::vector<C>{{1, 1}, {1, 1}});
  history.clear();
  for (float v : history.values()) EXPECT_EQ(v, 0.0f);
}

TEST(SpectrumHistoryDeathTest, MoreBinsThanTheHistoryHoldsAsserts) {
  SpectrumHistory history(2, 3);
  // The checked index is 6 + 6 + 2 = 14, past the 12 values.
  EXPECT_DEATH(history.push(std::vector<C>(3)), "spectrum history index .* out of range for length 12");
}

}  // namespace
}  // namespace model_runner
