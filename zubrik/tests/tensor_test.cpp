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

std::vector<float> iota_values(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

}  // namespace

TEST(Tensor, ContiguousStridesFillAllFourSlots) {
  EXPECT_EQ(contiguous_strides({1, 1, 4, 5}), (Strides{20, 20, 5, 1}));
  EXPECT_EQ(contiguous_strides({2, 3, 4, 5}), (Strides{60, 20, 5, 1}));
}

TEST(Tensor, SliceOfTwoAxes) {
  auto values = iota_values(20);
  const Tensor t = Tensor::borrowed(values.data(), 20, {4, 5});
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
  const Tensor v = t.slice_view({{4, 4}});
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.dims(), (Dims{1, 1, 1, 0}));
  const Tensor at_end = t.slice_view({{SLICE_END, SLICE_END}});
  EXPECT_EQ(at_end.len(), 0u);
}

TEST(TensorDeathTest, SliceBeyondStorage) {
  auto values = iota_values(20);
  const Tensor t = Tensor::borrowed(values.data(), 20, {4, 5});
  EXPECT_DEATH(t.slice_view({{2, 5}, {0, 5}}), "outside tensor storage");
}

TEST(Tensor, StridedTensorCopiesInRowMajorOrder) {
  // [2, 3] view with strides [1, 2] over a column-major buffer.
  std::vector<float> values{0, 3, 1, 4, 2, 5};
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
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 4, 8, 1, 5, 9}));
}

TEST(TensorDeathTest, ReadingWalkChecksStorage) {
  std::vector<float> values(4);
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
    Tensor moved = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(a.stack.count(), 1u);
  }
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
    for (std::size_t g = 0; g < 2; ++g) {
      params.layers[g].emplace();
      params.layers[g]->weight = heap.allocate_tensor({2, 2});
      params.layers[g]->bias = heap.allocate_tensor({2});
    }
    EXPECT_EQ(heap.used(), 16u + 56 + 72 + 56);  // later blocks carry their alignment padding
  }
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(heap.block(0).size, 4096u);
  EXPECT_FALSE(heap.block(0).next.has_value());
}

TEST(TensorDecodeContext, EnterExitAndCurrent) {
  const std::byte region[8]{};
  EXPECT_FALSE(arena::TensorDecodeContext::current().has_value());
  {
    arena::TensorDecodeScope scope({region, sizeof region});
    ASSERT_TRUE(arena::TensorDecodeContext::current().has_value());
    EXPECT_EQ(arena::TensorDecodeContext::current()->base, region);
    EXPECT_EQ(arena::TensorDecodeContext::current()->len, 8u);
  }
  EXPECT_FALSE(arena::TensorDecodeContext::current().has_value());
}

TEST(TensorDecodeContextDeathTest, NestedEntry) {
  const std::byte region[8]{};
  EXPECT_DEATH(
      {
        arena::TensorDecodeScope outer({region, 8});
        arena::TensorDecodeScope inner({region, 8});
      },
      "tensor decode context already in use");
}
