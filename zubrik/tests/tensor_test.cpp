/*
 * Checks tensor views, walks, copies, products and releases by comparing pointers, dims, strides
 * and values with results worked out by hand or by plain loops. The first tests take one case
 * each, from slicing through arena release to the decode context. The later ones run a shared
 * table of stride layouts through the walks and copies, with reference_indices giving the expected
 * storage order. Borrowed tensors point into vectors local to each test, so those vectors must
 * outlive them. The death tests match part of the abort message, so rewording a message breaks
 * them.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "zubrik/arena/arena.hpp"
#include "zubrik/arena/allocation.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/tensor.hpp"

using namespace zubrik;
using namespace zubrik::tensor;

namespace {

// Element i holds i, so a wrong value in a failure names the storage element that was read. Floats
// hold integers of this size exactly, which allows comparison without a tolerance.
std::vector<float> iota_values(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

}  // namespace

TEST(Tensor, ContiguousStridesFillAllFourSlots) {
  // Each stride is the product of the dims to its right. The leading axes of size 1 get 4 * 5 = 20
  // rather than 0 or 1.
  EXPECT_EQ(contiguous_strides({1, 1, 4, 5}), (Strides{20, 20, 5, 1}));
  EXPECT_EQ(contiguous_strides({2, 3, 4, 5}), (Strides{60, 20, 5, 1}));
}

TEST(Tensor, SliceOfTwoAxes) {
  auto values = iota_values(20);
  const Tensor t = Tensor::borrowed(values.data(), 20, {4, 5});
  // Rows 1 and 2 with all five columns: the view starts at 1 * 5 + 0 = 5 and holds 2 * 5 = 10
  // elements. Slicing moves the start and shrinks the dims but keeps the parent's strides.
  const Tensor v = t.slice_view({{1, 3}, {0, SLICE_END}});
  EXPECT_EQ(v.data(), values.data() + 5);
  EXPECT_EQ(v.len(), 10u);
  EXPECT_EQ(v.dims(), (Dims{1, 1, 2, 5}));
  EXPECT_EQ(v.strides(), t.strides());
  EXPECT_EQ(v.storage_kind(), StorageKind::Borrowed);
}

TEST(Tensor, SliceBoundsCountFromTheEnd) {
  auto values = iota_values(6);
  const Tensor t = Tensor::borrowed(values.data(), 6, {6});
  // A negative bound has the axis length added: -1 becomes 6 - 1 = 5, which leaves the last
  // element. As an end bound it is exclusive, so the slice below keeps elements 0 to 4.
  const Tensor from_last = t.slice_view({{-1, SLICE_END}});
  EXPECT_EQ(from_last.data(), values.data() + 5);
  EXPECT_EQ(from_last.len(), 1u);
  const Tensor all_but_last = t.slice_view({{0, -1}});
  EXPECT_EQ(all_but_last.dim(0), 5u);
  EXPECT_EQ(all_but_last.len(), 5u);
}

TEST(Tensor, EmptySliceHasNoElements) {
  auto values = iota_values(10);
  const Tensor t = Tensor::borrowed(values.data(), 10, {10});
  // Equal bounds give an axis of length 0 instead of an abort. That holds at the very end as well,
  // where the start is one past the last element.
  const Tensor v = t.slice_view({{4, 4}});
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.dims(), (Dims{1, 1, 1, 0}));
  const Tensor at_end = t.slice_view({{SLICE_END, SLICE_END}});
  EXPECT_EQ(at_end.len(), 0u);
}

TEST(TensorDeathTest, SliceBeyondStorage) {
  auto values = iota_values(20);
  const Tensor t = Tensor::borrowed(values.data(), 20, {4, 5});
  // Rows 2 to 4 of a tensor with four rows: the last element would sit at 4 * 5 + 4 = 24, beyond
  // the 20 stored.
  EXPECT_DEATH(t.slice_view({{2, 5}, {0, 5}}), "outside tensor storage");
}

TEST(Tensor, StridedTensorCopiesInRowMajorOrder) {
  // [2, 3] view with strides [1, 2] over a column-major buffer.
  std::vector<float> values{0, 3, 1, 4, 2, 5};
  // Element [r, c] sits at r + 2 * c, so row 0 reads slots 0, 2, 4 and gets 0, 1, 2, while row 1
  // reads slots 1, 3, 5 and gets 3, 4, 5.
  const Tensor t = Tensor::borrowed_strided(values.data(), 6, 2, {1, 1, 2, 3}, {6, 6, 1, 2});
  EXPECT_FALSE(t.is_contiguous());
  auto arenas = arena::Arenas::create(0, 1024, 0);
  ASSERT_TRUE(arenas.ok());
  const Tensor c = t.to_contiguous((*arenas)->stack);
  EXPECT_EQ(c.storage_kind(), StorageKind::StackSlot);
  EXPECT_EQ(c.dims(), (Dims{1, 1, 2, 3}));
  EXPECT_EQ(c.strides(), (Strides{6, 6, 3, 1}));
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(std::vector<float>(c.data(), c.data() + 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(Tensor, ContiguityIgnoresLeadingSlots) {
  std::vector<float> values(6);
  // The strides 99 and 7 belong to axes of size 1, whose index is always 0, so they never move the
  // position. The inner 3 and 1 are what a packed [2, 3] needs.
  const Tensor t = Tensor::borrowed_strided(values.data(), 6, 2, {1, 1, 2, 3}, {99, 7, 3, 1});
  EXPECT_TRUE(t.is_contiguous());
}

TEST(Tensor, FormatShape) {
  EXPECT_EQ(format_shape(std::vector<std::size_t>{7}), "[7]");
  EXPECT_EQ(format_shape(std::vector<std::size_t>{1, 3, 32}), "[1, 3, 32]");
}

TEST(Tensor, ElementWalkVisitsRowMajorStorageIndices) {
  std::vector<float> values(12);
  // Shape [2, 3] with strides [1, 4]: a transposed view of a [3, 4] buffer.
  const Tensor t = Tensor::borrowed_strided(values.data(), 12, 2, {1, 1, 2, 3}, {12, 12, 1, 4});
  std::vector<std::size_t> seen;
  for_each_read_index(t, [&](std::size_t i) { seen.push_back(i); });
  // Row 0 starts at 0 and steps by 4, row 1 starts at 1. The last axis varies fastest although its
  // stride is the larger one.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 4, 8, 1, 5, 9}));
}

TEST(TensorDeathTest, ReadingWalkChecksStorage) {
  std::vector<float> values(4);
  // Three elements at stride 2 sit at 0, 2 and 4, and 4 is one past the storage.
  const Tensor t = Tensor::borrowed_strided(values.data(), 4, 1, {1, 1, 1, 3}, {3, 3, 3, 2});
  EXPECT_DEATH(for_each_read_index(t, [](std::size_t) {}), "out of range");
}

TEST(Tensor, ReleaseByStorageKind) {
  auto arenas = arena::Arenas::create(0, 512, 512);
  ASSERT_TRUE(arenas.ok());
  auto& a = **arenas;
  {
    Tensor s = a.stack.allocate({4});
    Tensor h = a.heap.allocate_tensor({4});
    EXPECT_EQ(a.stack.count(), 1u);
    EXPECT_GT(a.heap.used(), 0u);
    // The move hands over the stack slot: s ends up empty and the count stays 1, so the slot is
    // given back once, when moved goes out of scope.
    Tensor moved = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(a.stack.count(), 1u);
  }
  // Leaving the block is all it takes: the destructors return the stack slot and the heap block to
  // their own arenas.
  EXPECT_EQ(a.stack.count(), 0u);
  EXPECT_EQ(a.stack.used(), 0u);
  EXPECT_EQ(a.heap.used(), 0u);
  Tensor owned = Tensor::owned({2, 2});
  EXPECT_EQ(owned.storage_kind(), StorageKind::Owned);
  EXPECT_EQ(owned.len(), 4u);
  owned.release();
  EXPECT_TRUE(owned.empty());
}

TEST(Tensor, GroupedLinearParamsReleaseOnlyPresentSlots) {
  auto arenas = arena::Arenas::create(0, 0, 4096);
  ASSERT_TRUE(arenas.ok());
  auto& heap = (*arenas)->heap;
  {
    custom_layers::GroupedLinearParams params;
    params.groups = 2;
    // Fills the first two slots only. Destroying params must return these four tensors and cope
    // with slots that hold nothing.
    for (std::size_t g = 0; g < 2; ++g) {
      params.layers[g].emplace();
      params.layers[g]->weight = heap.allocate_tensor({2, 2});
      params.layers[g]->bias = heap.allocate_tensor({2});
    }
    // The sums fit blocks starting at multiples of 64. The first bias at 64 costs 48 of padding
    // plus 8 bytes, the second weight at 128 costs 56 plus 16, and the second bias at 192 costs 48
    // plus 8, 200 in all.
    EXPECT_EQ(heap.used(), 16u + 56 + 72 + 56);  // later blocks carry their alignment padding
  }
  EXPECT_EQ(heap.used(), 0u);
  // Zero use alone would not show that the freed blocks were joined again; one block of the full
  // 4096 bytes with no successor does.
  EXPECT_EQ(heap.block(0).size, 4096u);
  EXPECT_FALSE(heap.block(0).next.has_value());
}

TEST(TensorDecodeContext, EnterExitAndCurrent) {
  const std::byte region[8]{};
  EXPECT_FALSE(arena::TensorDecodeContext::current().has_value());
  {
    // The context exists just as long as this scope object and refers to the caller's bytes, which
    // the pointer comparison below confirms.
    arena::TensorDecodeScope scope({region, sizeof region});
    ASSERT_TRUE(arena::TensorDecodeContext::current().has_value());
    EXPECT_EQ(arena::TensorDecodeContext::current()->base, region);
    EXPECT_EQ(arena::TensorDecodeContext::current()->len, 8u);
  }
  EXPECT_FALSE(arena::TensorDecodeContext::current().has_value());
}

TEST(TensorDecodeContextDeathTest, NestedEntry) {
  const std::byte region[8]{};
  // The statement runs in a child process, so the outer scope it enters never touches the context
  // of the test process.
  EXPECT_DEATH(
      {
        arena::TensorDecodeScope outer({region, 8});
        arena::TensorDecodeScope inner({region, 8});
      },
      "tensor decode context already in use");
}

// ---- strided copies ----

namespace {

struct Layout {
  const char* name;
  Dims dims;
  Strides strides;
};

// Views whose walks merge axes, keep short and long unit-stride runs, read
// transposed, repeat elements (stride 0) and step over size-1 axes.
const Layout kLayouts[] = {
    {"contiguous", {2, 3, 4, 5}, {60, 20, 5, 1}},
    {"short unit runs", {1, 2, 7, 3}, {70, 35, 5, 1}},
    {"long unit runs", {1, 2, 3, 20}, {200, 100, 25, 1}},
    {"inner axis strided, unit axis short", {1, 3, 17, 9}, {459, 1, 27, 3}},
    {"inner axis strided, unit axis long", {1, 2, 40, 3}, {240, 120, 1, 40}},
    {"no unit stride", {2, 3, 2, 4}, {100, 30, 11, 2}},
    {"repeated elements", {2, 3, 1, 4}, {0, 4, 0, 1}},
    {"size-1 axes with odd strides", {1, 1, 1, 7}, {999, 999, 999, 3}},
    {"merged middle axes", {3, 4, 5, 2}, {50, 10, 2, 1}},
    {"transposed by whole blocks", {1, 1, 16, 24}, {384, 384, 1, 16}},
    {"transposed with partial blocks", {1, 2, 19, 13}, {500, 250, 1, 19}},
    {"transposed between outer axes", {3, 10, 2, 9}, {2, 1, 90, 30}},
};

// Sizes the buffer to end exactly at the farthest element, so a walk that strays beyond it leaves
// the storage. For "short unit runs" that is 35 + 30 + 2 = 67, hence 68 elements.
std::size_t storage_for(const Layout& l) { return last_index(l.dims, l.strides) + 1; }

// Storage indices of a layout in row-major order, by four plain loops.
std::vector<std::size_t> reference_indices(const Dims& d, const Strides& s) {
  std::vector<std::size_t> out;
  for (std::size_t a = 0; a < d[0]; ++a) {
    for (std::size_t b = 0; b < d[1]; ++b) {
      for (std::size_t c = 0; c < d[2]; ++c) {
        // Computes each index from scratch, with no merging of axes or runs, so it shares no
        // shortcut with the walks under test. A stride of 0 yields repeats: "repeated elements"
        // gives 0 to 11 twice.
        for (std::size_t e = 0; e < d[3]; ++e) out.push_back(a * s[0] + b * s[1] + c * s[2] + e * s[3]);
      }
    }
  }
  return out;
}

}  // namespace

TEST(StridedCopy, ReadingWalkVisitsEveryLayoutInRowMajorOrder) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::vector<float> values(storage_for(l));
    const Tensor t = Tensor::borrowed_strided(values.data(), values.size(), 4, l.dims, l.strides);
    std::vector<std::size_t> read;
    for_each_read_index(t, [&](std::size_t i) { read.push_back(i); });
    EXPECT_EQ(read, reference_indices(l.dims, l.strides));
    std::vector<std::size_t> written;
    for_each_write_index(t, [&](std::size_t i) { written.push_back(i); });
    // The reading walk was just checked against the plain loops, so equality with it proves the
    // writing order too.
    EXPECT_EQ(written, read);
  }
}

TEST(StridedCopy, ContiguousCopyOfEveryLayout) {
  auto arenas = arena::Arenas::create(0, 1 << 16, 0);
  ASSERT_TRUE(arenas.ok());
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const auto values = iota_values(storage_for(l));
    // Borrowing takes a mutable pointer; the cast is sound because this test only reads through t.
    const Tensor t = Tensor::borrowed_strided(const_cast<float*>(values.data()), values.size(), 4, l.dims,
                                              l.strides);
    const Tensor c = t.to_contiguous((*arenas)->stack);
    EXPECT_TRUE(c.is_contiguous());
    EXPECT_EQ(c.dims(), l.dims);
    std::vector<float> expected;
    for (std::size_t i : reference_indices(l.dims, l.strides)) expected.push_back(values[i]);
    EXPECT_EQ(std::vector<float>(c.data(), c.data() + c.numel()), expected);
  }
}

TEST(StridedCopy, CopyAndSumBetweenTwoStridedLayouts) {
  // Each layout is written through a permuted view of a second buffer, so
  // neither side of the copy is contiguous.
  for (const Layout& l : kLayouts) {
    if (l.strides[0] == 0) continue;  // a destination must not repeat elements
    SCOPED_TRACE(l.name);
    const auto values = iota_values(storage_for(l));
    const Tensor src = Tensor::borrowed_strided(const_cast<float*>(values.data()), values.size(), 4, l.dims,
                                                l.strides);
    // Destination: the same dims over a buffer laid out with axes 3, 1, 0, 2 outermost first.
    const Dims& d = l.dims;
    // Axis 3 steps by 1, axis 1 by d[3], axis 0 by d[1] * d[3] and axis 2 by the product of all
    // three dims, so no two elements share a slot. Dims {2, 3, 4, 5} give {15, 5, 30, 1}, with the
    // last element at 15 + 10 + 90 + 4 = 119 = n - 1.
    const Strides dst_strides{d[1] * d[3], d[3], d[0] * d[1] * d[3], 1};
    const std::size_t n = d[0] * d[1] * d[2] * d[3];
    // The extra element is a guard outside the length given to dst. Source values are never
    // negative, so a slot the copy missed still shows -1.
    std::vector<float> out(n + 1, -1.0f);
    Tensor dst = Tensor::borrowed_strided(out.data(), n, 4, d, dst_strides);
    dst.copy_from(src);
    const auto from = reference_indices(d, l.strides);
    const auto to = reference_indices(d, dst_strides);
    // Position k in row-major order names the same logical element on both sides, whatever slots
    // it occupies.
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[to[k]], values[from[k]]) << k;
    // Adds onto the values just copied, so each element must come out doubled; run on its own it
    // would add to the -1 fill.
    dst.add_assign(src);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[to[k]], 2.0f * values[from[k]]) << k;
    EXPECT_EQ(out[n], -1.0f);
  }
}

TEST(StridedCopy, BroadcastProductOverStridedOperands) {
  auto arenas = arena::Arenas::create(0, 0, 1 << 16);
  ASSERT_TRUE(arenas.ok());
  // a: [1, 2, 3, 4] read transposed in its last two axes; b broadcast over axis 1, then over axes 1 and 3.
  const auto a_values = iota_values(24);
  // Element [0, i, j, k] sits at 12 * i + j + 3 * k; the last one, 12 + 2 + 9 = 23, just fits the
  // 24 values.
  const Tensor a = Tensor::borrowed_strided(const_cast<float*>(a_values.data()), 24, 4, {1, 2, 3, 4},
                                            {24, 12, 1, 3});
  const auto b_values = iota_values(12);
  for (const Dims& b_dims : {Dims{1, 1, 3, 4}, Dims{1, 1, 3, 1}}) {
    const Strides b_strides = contiguous_strides(b_dims);
    const Tensor b = Tensor::borrowed_strided(const_cast<float*>(b_values.data()), 12, 4, b_dims, b_strides);
    Tensor out = a.broadcast_mul(b, **arenas);
    ASSERT_EQ(out.dims(), (Dims{1, 2, 3, 4}));
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t k = 0; k < 4; ++k) {
          const float x = a_values[i * 12 + j + k * 3];
          // The stride of axis 2 is 4 for the first b and 1 for the second, and a broadcast axis 3
          // adds nothing. For j = 2, k = 3 this reads element 11, then element 2.
          const float y = b_values[j * b_strides[2] + (b_dims[3] == 1 ? 0 : k)];
          // The result is packed, unlike a: i = 1, j = 2, k = 3 lands at (3 + 2) * 4 + 3 = 23.
          ASSERT_EQ(out.data()[(i * 3 + j) * 4 + k], x * y) << i << " " << j << " " << k;
        }
      }
    }
    out.release();
  }
}

TEST(StridedCopyDeathTest, ContiguousCopyChecksTheFarthestRead) {
  auto arenas = arena::Arenas::create(0, 1024, 0);
  ASSERT_TRUE(arenas.ok());
  std::vector<float> values(7);
  // The last element sits at 1 * 3 + 2 * 2 = 7, one past the storage.
  const Tensor t = Tensor::borrowed_strided(values.data(), 7, 2, {1, 1, 2, 3}, {6, 6, 3, 2});
  // Only the very last element lies outside, so a check of the start or of the element count (6 of
  // 7) would let this layout through.
  EXPECT_DEATH(t.to_contiguous((*arenas)->stack), "index 7 out of range for tensor of length 7");
}
