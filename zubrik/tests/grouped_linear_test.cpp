/*
 * Runs the grouped projection on stored reference vectors, beside a plain linear layer, and on
 * hand-made inputs that show which columns a group reads and writes. The tests build parameters,
 * then a layer over them, then arenas, and hand the input to forward, whose result must not
 * outlive the arenas. The death tests break one thing at a time and match the message, so they
 * also fix where a bad input is stopped: at construction, at the rank check or when a group's view
 * is taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zubrik/custom_layers/grouped_linear.hpp"
#include "zubrik/layers/linear.hpp"
#include "zubrik/tests/recurrent_test_support.hpp"

namespace zubrik::test {
namespace {

using custom_layers::GroupedLinear;
using custom_layers::GroupedLinearParams;

// The same elements seen with the first two axes swapped, through strides only.
Tensor swapped_view(const Tensor& t) {
  tensor::Dims dims = t.dims();
  tensor::Strides strides = t.strides();
  // Dims and strides are padded at the front up to MAX_RANK, so the first real axis sits at
  // MAX_RANK - rank. The swap touches that entry and the next one, which needs a rank of at least
  // 2.
  const std::size_t a = tensor::MAX_RANK - t.rank();
  std::swap(dims[a], dims[a + 1]);
  std::swap(strides[a], strides[a + 1]);
  // No element is copied, so t has to stay alive as long as the view is used. The length stays
  // t.len() because swapping axes reorders the same elements.
  return Tensor::borrowed_strided(t.data(), t.len(), t.rank(), dims, strides);
}

// The prefix selects the parameters, and prefix plus input selects the tensors: "gl8" and "r2s"
// give "gl8.r2s.x" and "gl8.r2s.y".
struct ReferenceCase {
  const char* prefix;
  std::size_t input_size;
  std::size_t output_size;
  std::size_t groups;
  const char* input;
  bool strided;  // the stored input has its first two axes swapped
};

TEST(GroupedLinear, MatchesPerGroupTorchLinear) {
  const ReferenceVectors vectors;
  ASSERT_TRUE(vectors.loaded());
  const ReferenceCase cases[] = {
      {"gl1", 24, 10, 1, "r2", false},  {"gl1", 24, 10, 1, "r3", false}, {"gl8", 64, 40, 8, "r2", false},
      {"gl8", 64, 40, 8, "r3", false},  {"gl8", 64, 40, 8, "r2s", true}, {"gl8", 64, 40, 8, "r3s", true},
  };
  for (const ReferenceCase& c : cases) {
    const std::string name = std::string(c.prefix) + "." + c.input;
    SCOPED_TRACE(name);
    const GroupedLinearParams params = vectors.grouped(c.prefix, c.groups);
    const GroupedLinear layer({c.input_size, c.output_size, c.groups}, params);
    auto arenas = make_arenas();
    // Kept in its own variable because the strided input borrows its memory until forward has run.
    const Tensor stored = vectors.get(name + ".x");
    Tensor input = c.strided ? swapped_view(stored) : heap_copy(*arenas, stored);
    // If swapping left the elements contiguous, the strided cases would merely repeat the others.
    if (c.strided) {
      ASSERT_FALSE(input.is_contiguous());
    }

    // Moving the input in lets forward release its heap block, without which the last check, that
    // the result alone is in use, could not hold.
    const Tensor y = layer.forward(*arenas, std::move(input));

    EXPECT_TRUE(y.is_contiguous());
    expect_close(y, vectors.get(name + ".y"));
    expect_only_result_in_use(*arenas, y);
  }
}

TEST(GroupedLinear, OneGroupEqualsPlainLinear) {
  const GroupedLinearParams params = ramp_grouped(24, 10, 1, 0.0f);
  const GroupedLinear grouped({24, 10, 1}, params);
  // The plain layer points at the weight and bias inside params, so both layers compute from the
  // same numbers and params must outlive it.
  const layers::LinearLayer plain{&params.layers[0]->weight, 24, 10, &*params.layers[0]->bias};
  auto arenas = make_arenas();
  const Tensor x = owned_from({2, 3, 24}, ramp(2 * 3 * 24, 0.5f));

  const Tensor a = grouped.forward(*arenas, x.view());
  const Tensor b = plain.forward(*arenas, x.view());

  EXPECT_EQ(shape_of(a), (std::vector<std::size_t>{2, 3, 10}));
  // Compared exactly, without a tolerance: one group has to do the same arithmetic as the plain
  // layer.
  EXPECT_EQ(values(a), values(b));
}

// input_size 100 with 8 groups: 12 inputs per group, values 96..99 never read;
// output_size 20: 2 outputs per group, 16 in all.
TEST(GroupedLinear, GroupsReadOnlyTheirSliceAndDropRemainders) {
  // The parameters have the rounded-down sizes, 8 * 12 = 96 and 8 * 2 = 16, while the layer is
  // configured with 100 and 20. The zero checks at the end also need layers that add no bias.
  const GroupedLinearParams params = ramp_grouped(96, 16, 8, 0.0f, false);
  const GroupedLinear layer({100, 20, 8}, params);
  EXPECT_EQ(layer.in_per_group(), 12u);
  auto arenas = make_arenas();

  std::vector<float> x = ramp(2 * 100, 3.0f);
  const Tensor base = layer.forward(*arenas, owned_from({2, 100}, x));
  EXPECT_EQ(shape_of(base), (std::vector<std::size_t>{2, 16}));
  for (std::size_t row = 0; row < 2; ++row) {
    // A value this large would visibly shift the result if one of the leftover columns were read.
    for (std::size_t i = 96; i < 100; ++i) x[row * 100 + i] = 1e6f;
  }
  const Tensor ignored = layer.forward(*arenas, owned_from({2, 100}, x));
  EXPECT_EQ(values(ignored), values(base));

  // Only group 5's inputs set: only output values [10, 12) of each row move.
  std::vector<float> only5(2 * 100, 0.0f);
  // Group 5 starts at 5 * 12 = 60 and ends before 72; its outputs start at 5 * 2 = 10.
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t i = 60; i < 72; ++i) only5[row * 100 + i] = 1.0f;
  }
  const std::vector<float> y = values(layer.forward(*arenas, owned_from({2, 100}, only5)));
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The two rows of 16 are flattened, so i = 26 is row 1, column 10.
    const std::size_t column = i % 16;
    if (column == 10 || column == 11) {
      EXPECT_NE(y[i], 0.0f) << i;
    } else {
      EXPECT_EQ(y[i], 0.0f) << i;
    }
  }
}

TEST(GroupedLinearDeathTest, MissingEntryBelowGroupCount) {
  GroupedLinearParams params = ramp_grouped(16, 16, 8, 0.0f);
  // Entry 5 is among the 0 to 7 that eight groups read, but outside the 0 to 3 that four groups
  // read. Both configurations have 2 inputs and 2 outputs per group, so the weight shapes fit
  // either way.
  params.layers[5].reset();
  EXPECT_DEATH(GroupedLinear({16, 16, 8}, params), "Item should exist");
  // Entries from the group count up are not read.
  const GroupedLinear four({8, 8, 4}, params);
  EXPECT_EQ(four.groups(), 4u);
}

TEST(GroupedLinearDeathTest, GroupCountOutsideOneToEight) {
  const GroupedLinearParams params = ramp_grouped(16, 16, 8, 0.0f);
  EXPECT_DEATH(GroupedLinear({16, 16, 0}, params), "GroupedLinear needs 1 to 8 groups, got 0");
  // 18 divides evenly by 9, so the group count is the sole thing wrong here.
  EXPECT_DEATH(GroupedLinear({18, 18, 9}, params), "GroupedLinear needs 1 to 8 groups, got 9");
}

TEST(GroupedLinearDeathTest, RejectsRanksOtherThanTwoOrThree) {
  const GroupedLinearParams params = ramp_grouped(8, 4, 2, 0.0f);
  const GroupedLinear layer({8, 4, 2}, params);
  auto arenas = make_arenas();
  // Both inputs end in the right width of 8, leaving the rank as the fault. The ^ requires the
  // message to open the captured error output.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({8})), "^1-dimensional inputs are not supported");
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({1, 1, 1, 8})), "^4-dimensional inputs are not supported");
}

TEST(GroupedLinearDeathTest, AnInputNarrowerThanTheGroupsStopsAtTheView) {
  const GroupedLinearParams params = ramp_grouped(16, 8, 2, 0.0f);
  const GroupedLinear layer({16, 8, 2}, params);
  auto arenas = make_arenas();
  // The second group's columns 8..15 would run past a 12-wide row.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({1, 12})), "outside tensor storage of length 12");
  // In the earlier rows, columns 12 to 15 would still land inside the storage, in the next row.
  // The last row starts at 60, so its column 15 is index 75, past the 72 elements.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({2, 3, 12})), "outside tensor storage of length 72");
}

}  // namespace
}  // namespace zubrik::test
