/*
 * Carves one zeroed, 64-byte aligned block into three allocators with different lifetimes. The
 * stack arena reclaims space from the top once its upper slots are released, the heap arena splits
 * and merges a list of blocks, and the persistent arena only grows. Arenas::create sizes and
 * obtains the block, then places the persistent part first, the stack next and the heap last. Each
 * allocator takes its borrow flag on entry and gives it back before returning, so nested use of
 * the same arena asserts.
 */
#include "zubrik/arena/arena.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zubrik/assert.hpp"

namespace zubrik::arena {

using tensor::Tensor;

const char* to_string(ArenaAllocError error) {
  switch (error) {
    case ArenaAllocError::TooManyElements: return "TooManyElements";
    case ArenaAllocError::OutOfMemory: return "OutOfMemory";
    case ArenaAllocError::ZeroAlloc: return "ZeroAlloc";
    case ArenaAllocError::InvalidAlign: return "InvalidAlign";
  }
  return "Unknown";
}

void BorrowFlag::take() {
  NRV_ASSERT(state_ == 0, "arena already in use by an enclosing operation");
  state_ = -1;
}

namespace {

std::uintptr_t align_up(std::uintptr_t address) {
  // Works because the alignment is a power of two: 100 + 63 = 163, and clearing the low six bits
  // gives 128, while 128 stays 128.
  return (address + (ARENA_ALIGNMENT - 1)) & ~std::uintptr_t{ARENA_ALIGNMENT - 1};
}

// Element count of a shape. Sizes come from model data, so a count that does
// not fit in a machine word must fail here rather than wrap into a small one.
std::size_t element_count(const tensor::Dims& dims) {
  // Zeros are looked for first, so a shape with an empty dimension counts as 0 even if its other
  // sizes would overflow when multiplied.
  for (std::size_t d : dims) {
    if (d == 0) return 0;
  }
  std::size_t n = 1;
  for (std::size_t d : dims) {
    NRV_ASSERT(!__builtin_mul_overflow(n, d, &n), "tensor of shape [%zu, %zu, %zu, %zu] has too many elements",
               dims[0], dims[1], dims[2], dims[3]);
  }
  return n;
}

// Whether n elements fit between start and end, without forming 4n (which may wrap).
bool fits(std::uintptr_t start, std::uintptr_t end, std::size_t n) {
  // Alignment can push start past end, where the unsigned subtraction would wrap to a huge size,
  // so the order is tested first.
  return start <= end && n <= (end - start) / sizeof(float);
}

}  // namespace

// ---- stack arena ----

Tensor StackArena::allocate(std::span<const std::size_t> shape) {
  const tensor::Dims dims = tensor::dims_from_shape(shape);
  const std::size_t n = element_count(dims);
  borrow_.take();
  const std::size_t idx = count_;
  NRV_ASSERT(idx < STACK_ARENA_SLOTS, "stack arena has no free slot (at most %zu)", STACK_ARENA_SLOTS);
  // The slot check above also keeps this shift below 64, the width of the mask.
  live_ |= std::uint64_t{1} << idx;
  const auto top = reinterpret_cast<std::uintptr_t>(base_) + used_;
  const std::uintptr_t start = align_up(top);
  NRV_ASSERT(fits(start, reinterpret_cast<std::uintptr_t>(base_) + capacity_, n),
             "stack arena exhausted: %zu elements requested, %zu of %zu bytes in use", n, used_, capacity_);
  // A slot owns the padding in front of it, so popping it restores used_ exactly. On an aligned
  // base, 5 floats use 20 bytes; 3 more then start at 64 and their slot takes 44 + 12 = 56, making
  // 76.
  const std::size_t slot_bytes = (start - top) + 4 * n;
  sizes_[idx] = slot_bytes;
  count_ = idx + 1;
  used_ += slot_bytes;
  if (used_ > peak_) peak_ = used_;
  borrow_.give_back();
  return Tensor::stack_slot(this, static_cast<std::uint8_t>(idx), reinterpret_cast<float*>(start), n,
                            shape.size(), dims);
}

void StackArena::release(std::uint8_t slot) {
  borrow_.take();
  NRV_ASSERT(slot < STACK_ARENA_SLOTS, "stack slot %u out of range", unsigned{slot});
  live_ &= ~(std::uint64_t{1} << slot);
  // One past the highest live slot. Slots may be released in any order, but space returns only
  // from the top. With slots 0 to 2 live, releasing 1 leaves top at 3 and pops nothing; releasing
  // 2 then gives top 1 and pops both.
  const std::size_t top = live_ == 0 ? 0 : 64 - static_cast<std::size_t>(std::countl_zero(live_));
  for (std::size_t s = top; s < count_; ++s) {
    used_ -= sizes_[s];
    sizes_[s] = 0;
  }
  if (top < count_) count_ = top;
  borrow_.give_back();
}

// ---- heap arena ----

HeapArena::HeapArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {
  // Record 0 starts as one free block over the whole arena and stays the head, because splits
  // insert after a block and merges keep the earlier record.
  blocks_[0] = HeapBlock{capacity, 0, std::nullopt, std::nullopt, true};
  for (std::size_t i = 0; i < HEAP_ARENA_BLOCKS; ++i) {
    // Filled in descending order so that records are handed out as 1, 2, 3 and so on. The last
    // entry holds 0 but lies beyond the count, as record 0 is in use.
    free_records_[i] = static_cast<std::uint8_t>(HEAP_ARENA_BLOCKS - 1 - i);
  }
  free_record_count_ = HEAP_ARENA_BLOCKS - 1;
}

HeapAllocation HeapArena::allocate(std::size_t n) {
  borrow_.take();
  std::optional<std::uint8_t> best;
  std::size_t best_size = std::numeric_limits<std::size_t>::max();
  std::size_t best_need = 0;
  std::size_t best_padding = 0;
  for (std::optional<std::uint8_t> i = head_; i; i = blocks_[*i].next) {
    const HeapBlock& b = blocks_[*i];
    if (!b.free) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(base_) + b.offset;
    // Blocks end where their data ends, so a following block can start unaligned: after 20 bytes
    // it needs 44 of padding.
    const std::size_t padding = align_up(address) - address;
    // Takes the smallest block that holds padding and data; on a tie the earlier one wins.
    // Dividing the room by the float size avoids overflow in 4n.
    if (b.size >= padding && n <= (b.size - padding) / sizeof(float) && b.size < best_size) {
      best = i;
      best_size = b.size;
      best_need = padding + 4 * n;
      best_padding = padding;
    }
  }
  // A request too large to count in bytes is reported at the largest count.
  const std::size_t bytes =
      n > std::numeric_limits<std::size_t>::max() / sizeof(float) ? std::numeric_limits<std::size_t>::max() : 4 * n;
  NRV_ASSERT(best.has_value(), "Failed to allocate %zu bytes: memory is too fragmented (%zu bytes free)", bytes,
             capacity_ - used_);
  HeapBlock& chosen = blocks_[*best];
  // An exact fit is used whole and needs no record. Otherwise the rest becomes a new free block
  // right behind: 20 bytes from a block of 1000 leave 980 at offset 20.
  if (chosen.size > best_need) {
    NRV_ASSERT(free_record_count_ > 0, "heap arena has no free block record (at most %zu blocks)",
               HEAP_ARENA_BLOCKS);
    const std::uint8_t r = free_records_[--free_record_count_];
    blocks_[r] = HeapBlock{chosen.size - best_need, chosen.offset + best_need, chosen.next, best, true};
    if (chosen.next) blocks_[*chosen.next].prev = r;
    chosen.size = best_need;
    chosen.next = r;
  }
  chosen.free = false;
  used_ += chosen.size;
  // This peak is the furthest end offset reached, so gaps from fragmentation count towards it,
  // unlike used_.
  if (chosen.offset + chosen.size > peak_) peak_ = chosen.offset + chosen.size;
  borrow_.give_back();
  auto* data = reinterpret_cast<float*>(base_ + chosen.offset + best_padding);
  return HeapAllocation{data, n, *best};
}

Tensor HeapArena::allocate_tensor(std::span<const std::size_t> shape) {
  const tensor::Dims dims = tensor::dims_from_shape(shape);
  const HeapAllocation a = allocate(element_count(dims));
  return Tensor::heap_block(this, a.block, a.data, a.n, shape.size(), dims);
}

void HeapArena::push_free_record(std::uint8_t record) { free_records_[free_record_count_++] = record; }

// Merges the block with free neighbours at once, so two free blocks are never adjacent. Freeing 64
// bytes between free blocks of 20 and 900 grows it to 964, then folds it into the first as 984 and
// returns two records.
void HeapArena::free(std::uint8_t index) {
  borrow_.take();
  NRV_ASSERT(index < HEAP_ARENA_BLOCKS, "heap block record %u out of range", unsigned{index});
  HeapBlock& b = blocks_[index];
  b.free = true;
  // Must come before merging, which adds free bytes to b.size.
  used_ -= b.size;
  if (b.next && blocks_[*b.next].free) {
    const std::uint8_t next = *b.next;
    b.size += blocks_[next].size;
    b.next = blocks_[next].next;
    if (b.next) blocks_[*b.next].prev = index;
    push_free_record(next);
  }
  // Runs after the forward merge, so the previous block takes over the combined size and the
  // updated next link.
  if (b.prev && blocks_[*b.prev].free) {
    HeapBlock& prev = blocks_[*b.prev];
    prev.size += b.size;
    prev.next = b.next;
    if (b.next) blocks_[*b.next].prev = b.prev;
    push_free_record(index);
  }
  borrow_.give_back();
}

// ---- persistent arena ----

float* PersistentArena::allocate(std::size_t n) {
  borrow_.take();
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  const std::uintptr_t start = align_up(base + used_);
  NRV_ASSERT(fits(start, base + capacity_, n), "persistent arena exhausted: %zu elements requested, %zu of %zu bytes in use",
             n, used_, capacity_);
  // Counts padding as used, since the next request starts from here; there is no matching release.
  used_ = (start - base) + 4 * n;
  borrow_.give_back();
  return reinterpret_cast<float*>(start);
}

// ---- carving ----

void AlignedBlock::Free::operator()(std::byte* p) const { std::free(p); }

// Sums in 128 bits so that three huge sizes cannot wrap. The heap size is not rounded because
// nothing follows it: 100, 200 and 300 bytes give 128 + 256 + 300 = 684.
Result<std::size_t, ArenaAllocError> arena_block_size(std::size_t persistent_bytes, std::size_t stack_bytes,
                                                      std::size_t heap_bytes) {
  using Wide = unsigned __int128;
  auto r64 = [](std::size_t x) { return (Wide{x} + 63) & ~Wide{63}; };
  const Wide total = r64(persistent_bytes) + r64(stack_bytes) + Wide{heap_bytes};
  constexpr Wide max_signed = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
  if (total > max_signed) return fail(ArenaAllocError::TooManyElements);
  // Rounding such a total up to 64 would pass the signed maximum; the largest size accepted is
  // 2^63 - 64.
  if (total >= (Wide{1} << 63) - 63) return fail(ArenaAllocError::InvalidAlign);
  // A request for zero bytes may legally yield a null pointer, which create would report as
  // OutOfMemory, so one byte is asked for instead.
  return total == 0 ? std::size_t{1} : static_cast<std::size_t>(total);
}

Result<std::unique_ptr<Arenas>, ArenaAllocError> Arenas::create(std::size_t persistent_bytes,
                                                                std::size_t stack_bytes,
                                                                std::size_t heap_bytes) {
  auto size = arena_block_size(persistent_bytes, stack_bytes, heap_bytes);
  if (!size) return fail(size.error());
  void* memory = nullptr;
  if (posix_memalign(&memory, ARENA_ALIGNMENT, *size) != 0 || memory == nullptr) {
    return fail(ArenaAllocError::OutOfMemory);
  }
  // Persistent memory is handed out once and not cleared by its allocator, so states kept there
  // start at zero because of this.
  std::memset(memory, 0, *size);
  AlignedBlock block{std::unique_ptr<std::byte, AlignedBlock::Free>(static_cast<std::byte*>(memory)), *size};
  return std::unique_ptr<Arenas>(new Arenas(std::move(block), persistent_bytes, stack_bytes, heap_bytes));
}

// Members are initialised in declaration order, with block_ last, so the pointer is read three
// times before the block is moved. The rounding must match arena_block_size or the heap would run
// past the end.
Arenas::Arenas(AlignedBlock block, std::size_t persistent_bytes, std::size_t stack_bytes, std::size_t heap_bytes)
    : stack(block.memory.get() + round64(persistent_bytes), stack_bytes),
      heap(block.memory.get() + round64(persistent_bytes) + round64(stack_bytes), heap_bytes),
      persistent(block.memory.get(), persistent_bytes),
      block_(std::move(block)) {}

}  // namespace zubrik::arena
