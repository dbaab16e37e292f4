/*
 * Pins down the byte arithmetic of the three arenas and of the block they are carved from:
 * offsets, padding, peaks, slot and record limits, and the messages on failure. Tests that
 * allocate take a fresh set of arenas from make_arenas and compare offsets and counters with
 * worked-out numbers. Sizes given to make_arenas are bytes while shapes count floats of 4 bytes,
 * so {16} fills 64 bytes. Exhausted arenas end the process, which is why those cases use
 * EXPECT_DEATH.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zubrik/arena/arena.hpp"

using namespace zubrik;
using namespace zubrik::arena;
using tensor::Tensor;

namespace {

std::unique_ptr<Arenas> make_arenas(std::size_t persistent, std::size_t stack, std::size_t heap) {
  auto arenas = Arenas::create(persistent, stack, heap);
  NRV_ASSERT(arenas.ok(), "arena creation failed");
  return std::move(arenas).value();
}

std::size_t offset_of(const HeapArena& heap, const Tensor& t) {
  return static_cast<std::size_t>(reinterpret_cast<std::byte*>(t.data()) - heap.base());
}

}  // namespace

// Each arena starts on a multiple of 64: the first 100 bytes are padded to 128, the stack's 100
// end at 228 and the heap starts at 256. The last arena is not padded, so the block is 256 + 10 =
// 266.
TEST(Arenas, CarvingLaysOutPersistentStackHeap) {
  auto a = make_arenas(100, 100, 10);
  const std::byte* block = a->block().memory.get();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % ARENA_ALIGNMENT, 0u);
  EXPECT_EQ(a->block().size, 266u);
  EXPECT_EQ(a->persistent.base(), block);
  EXPECT_EQ(a->stack.base(), block + 128);
  EXPECT_EQ(a->heap.base(), block + 256);
  EXPECT_EQ(a->persistent.capacity(), 100u);
  EXPECT_EQ(a->stack.capacity(), 100u);
  EXPECT_EQ(a->heap.capacity(), 10u);
  for (std::size_t i = 0; i < a->block().size; ++i) ASSERT_EQ(block[i], std::byte{0});
}

// The limit is the signed maximum after rounding up to 64: 2^63 - 64 is the last size accepted,
// and one more byte would round to 2^63. A sum that itself exceeds the maximum, or wraps, gives
// TooManyElements instead.
TEST(Arenas, BlockSizeRules) {
  struct Case {
    std::size_t persistent, stack, heap;
    bool ok;
    std::size_t size;
    ArenaAllocError error;
  };
  constexpr std::size_t max_signed = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases{
      {0, 0, 0, true, 1, {}},  // an empty block still gets one byte
      {10240, 80832, 180608, true, 271680, {}},
      {0, 0, max_signed, false, 0, ArenaAllocError::InvalidAlign},
      {0, 0, max_signed - 62, false, 0, ArenaAllocError::InvalidAlign},  // 2^63 - 63
      {0, 0, max_signed - 63, true, max_signed - 63, {}},
      {64, 0, max_signed, false, 0, ArenaAllocError::TooManyElements},
      {std::numeric_limits<std::size_t>::max(), 0, 0, false, 0, ArenaAllocError::TooManyElements},
  };
  for (const auto& c : cases) {
    const auto size = arena_block_size(c.persistent, c.stack, c.heap);
    ASSERT_EQ(size.ok(), c.ok) << c.persistent << " " << c.stack << " " << c.heap;
    if (c.ok) {
      EXPECT_EQ(*size, c.size);
    } else {
      EXPECT_EQ(size.error(), c.error);
    }
  }
  EXPECT_STREQ(to_string(ArenaAllocError::TooManyElements), "TooManyElements");
  EXPECT_STREQ(to_string(ArenaAllocError::InvalidAlign), "InvalidAlign");
}

TEST(StackArena, LowerReleaseWaitsForTheSlotsAbove) {
  // Declared before the tensors so that it is destroyed after them; their destructors release into
  // the arena.
  auto a = make_arenas(0, 1024, 0);
  StackArena& s = a->stack;
  Tensor p = s.allocate({3});
  Tensor q = s.allocate({5});
  Tensor r = s.allocate({1});
  EXPECT_EQ(s.count(), 3u);
  // q lies under r, so only its live bit clears. Releasing r then drops both slots, leaving the 3
  // floats, 12 bytes, of p.
  q.release();
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(s.live(), 0b101u);
  r.release();
  EXPECT_EQ(s.count(), 1u);
  EXPECT_EQ(s.used(), 12u);
  EXPECT_EQ(s.slot_size(1), 0u);
  EXPECT_EQ(s.peak(), 64u + 64 + 4);
}

TEST(StackArena, SlotsStartOn64ByteBoundaries) {
  auto a = make_arenas(0, 1024, 0);
  Tensor p = a->stack.allocate({3});
  Tensor q = a->stack.allocate({1});
  EXPECT_EQ(a->stack.used(), 64u + 4);
  EXPECT_EQ(reinterpret_cast<std::byte*>(q.data()) - a->stack.base(), 64);
  EXPECT_EQ(q.rank(), 1u);
  EXPECT_EQ(q.dims(), (tensor::Dims{1, 1, 1, 1}));
  const Tensor m = a->stack.allocate_2d(2, 3);
  EXPECT_EQ(m.strides(), (tensor::Strides{6, 6, 3, 1}));
}

TEST(StackArenaDeathTest, Limits) {
  EXPECT_DEATH(
      {
        auto a = make_arenas(0, 64, 0);
        Tensor t = a->stack.allocate({17});
      },
      "stack arena exhausted");
  // 65 slots of 64 bytes fit the capacity exactly, so it is the number of slots that runs out
  // first.
  EXPECT_DEATH(
      {
        auto a = make_arenas(0, 64 * 65, 0);
        std::vector<Tensor> slots;
        for (int i = 0; i < 65; ++i) slots.push_back(a->stack.allocate({1}));
      },
      "no free slot");
}

// Shapes come from model data: a request whose element count or byte size does
// not fit in a machine word must fail, not wrap into a small allocation.
TEST(ArenaDeathTest, RequestsThatWrapAreRefused) {
  constexpr std::size_t quarter = std::size_t{1} << 62;  // 4 bytes each: wraps to 0
  auto a = make_arenas(64, 64, 64);
  // 2^62 + 1 floats are 2^64 + 4 bytes, which would wrap to 4 and fit in the arena. In the next
  // case the element count itself overflows: 2^62 * 8.
  EXPECT_DEATH(a->stack.allocate({quarter + 1}), "stack arena exhausted");
  EXPECT_DEATH(a->stack.allocate({quarter, 8}), "has too many elements");
  EXPECT_DEATH(a->heap.allocate_tensor({quarter + 1}),
               "Failed to allocate 18446744073709551615 bytes: memory is too fragmented \\(64 bytes free\\)");
  EXPECT_DEATH(a->heap.allocate_tensor({quarter, 4, 2}), "has too many elements");
  EXPECT_DEATH(a->persistent.allocate(quarter + 1), "persistent arena exhausted");
}

// One size of 0 has to win over the product of the others, which would overflow if multiplied
// first.
TEST(Arenas, AnEmptyAxisMakesAnEmptyTensorWhateverTheOtherSizes) {
  auto a = make_arenas(0, 64, 64);
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  const Tensor s = a->stack.allocate({huge, 0, huge});
  EXPECT_EQ(s.len(), 0u);
  const Tensor h = a->heap.allocate_tensor({0, huge});
  EXPECT_EQ(h.len(), 0u);
}

TEST(HeapArena, BestFitTakesTheSmallestFirstBlock) {
  auto a = make_arenas(0, 0, 1024);
  HeapArena& h = a->heap;
  // Free blocks of 256, 128 and 128 bytes in address order, separated by live ones.
  Tensor f1 = h.allocate_tensor({64});
  Tensor k1 = h.allocate_tensor({16});
  Tensor f2 = h.allocate_tensor({32});
  Tensor k2 = h.allocate_tensor({16});
  Tensor f3 = h.allocate_tensor({32});
  Tensor k3 = h.allocate_tensor({16});
  f1.release();
  f2.release();
  f3.release();
  const std::size_t f2_offset = 256 + 64;
  // 25 floats need 100 bytes. The holes are 256, 128 and 128 bytes and the tail 320, so the first
  // 128-byte hole wins, and 128 - 100 = 28 bytes remain as a free block.
  Tensor t = h.allocate_tensor({25});
  EXPECT_EQ(offset_of(h, t), f2_offset);
  const HeapBlock& taken = h.block(t.arena_index());
  EXPECT_EQ(taken.size, 100u);
  ASSERT_TRUE(taken.next.has_value());
  EXPECT_TRUE(h.block(*taken.next).free);
  EXPECT_EQ(h.block(*taken.next).size, 28u);
}

TEST(HeapArena, FreeCoalescesAndReturnsRecords) {
  auto a = make_arenas(0, 0, 4096);
  HeapArena& h = a->heap;
  Tensor p = h.allocate_tensor({16});
  Tensor q = h.allocate_tensor({16});
  Tensor r = h.allocate_tensor({16});
  EXPECT_EQ(p.arena_index(), 0u);
  EXPECT_EQ(q.arena_index(), 1u);
  EXPECT_EQ(r.arena_index(), 2u);
  EXPECT_EQ(h.block(2).next, std::optional<std::uint8_t>(3));
  p.release();
  r.release();
  EXPECT_FALSE(h.block(2).next.has_value());  // R absorbed the rest
  // q merges with the free block after it and is itself absorbed by block 0, so the records come
  // back in the order 3, 2, 1.
  q.release();
  EXPECT_EQ(h.used(), 0u);
  EXPECT_TRUE(h.block(0).free);
  EXPECT_EQ(h.block(0).size, 4096u);
  EXPECT_FALSE(h.block(0).next.has_value());
  ASSERT_EQ(h.free_record_count(), 63u);
  EXPECT_EQ(h.free_record(62), 1u);
  EXPECT_EQ(h.free_record(61), 2u);
  EXPECT_EQ(h.free_record(60), 3u);
  EXPECT_EQ(h.peak(), 64u * 2 + 64);
}

TEST(HeapArenaDeathTest, FragmentationMessage) {
  // Four 128-byte blocks fill the 512 bytes, and the live ones keep the two holes from merging.
  EXPECT_DEATH(
      {
        auto a = make_arenas(0, 0, 512);
        Tensor x = a->heap.allocate_tensor({32});
        Tensor keep = a->heap.allocate_tensor({32});
        Tensor y = a->heap.allocate_tensor({32});
        Tensor keep2 = a->heap.allocate_tensor({32});
        x.release();
        y.release();
        // 256 bytes are free in two 128-byte holes plus the tail; none holds 200.
        Tensor big = a->heap.allocate_tensor({50});
      },
      "Failed to allocate 200 bytes: memory is too fragmented \\(256 bytes free\\)");
}

// An allocation that leaves a remainder takes a record for it, so 63 splits use up the 63 spare
// ones. Bytes are not the limit: 6400 - 63*64 = 2368 are still free.
TEST(HeapArena, SixtyThreeSplitsThenTheRecordsRunOut) {
  auto a = make_arenas(0, 0, 64 * 100);
  std::vector<Tensor> blocks;
  for (int i = 0; i < 63; ++i) blocks.push_back(a->heap.allocate_tensor({16}));
  EXPECT_EQ(a->heap.free_record_count(), 0u);
  EXPECT_DEATH(blocks.push_back(a->heap.allocate_tensor({16})), "no free block record");
}

TEST(PersistentArena, BumpsOn64ByteBoundaries) {
  auto a = make_arenas(256, 0, 0);
  float* first = a->persistent.allocate(3);
  float* second = a->persistent.allocate(1);
  EXPECT_EQ(reinterpret_cast<std::byte*>(first), a->persistent.base());
  EXPECT_EQ(reinterpret_cast<std::byte*>(second), a->persistent.base() + 64);
  EXPECT_EQ(a->persistent.used(), 68u);
  // The request of 256 bytes would start at 128 in an arena of 256.
  EXPECT_DEATH(a->persistent.allocate(64), "persistent arena exhausted");
}
