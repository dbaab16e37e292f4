#pragma once

// The three arenas of one network instance, carved once from one 64-byte
// aligned block: a stack arena for short-lived temporaries, a heap arena for
// layer outputs and a persistent arena for recurrent states.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zubrik/result.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::arena {

inline constexpr std::size_t ARENA_ALIGNMENT = 64;
inline constexpr std::size_t STACK_ARENA_SLOTS = 64;
inline constexpr std::size_t HEAP_ARENA_BLOCKS = 64;

constexpr std::size_t round64(std::size_t x) { return (x + 63) & ~std::size_t{63}; }

enum class ArenaAllocError { TooManyElements, OutOfMemory, ZeroAlloc, InvalidAlign };
const char* to_string(ArenaAllocError error);

// Detects nested use of one arena on its thread.
class BorrowFlag {
 public:
  void take();
  void give_back() { state_ = 0; }

 private:
  std::int64_t state_ = 0;
};

class StackArena {
 public:
  StackArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // Contiguous tensor of the given shape (rank 0 to 4); elements uninitialised.
  tensor::Tensor allocate(std::span<const std::size_t> shape);
  tensor::Tensor allocate(std::initializer_list<std::size_t> shape) {
    return allocate(std::span<const std::size_t>(shape.begin(), shape.size()));
  }
  tensor::Tensor allocate_2d(std::size_t rows, std::size_t cols) { return allocate({rows, cols}); }
  void release(std::uint8_t slot);

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t count() const { return count_; }
  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }
  std::uint64_t live() const { return live_; }
  std::size_t slot_size(std::size_t slot) const { return sizes_[slot]; }

 private:
  std::byte* base_;
  std::size_t capacity_;
  BorrowFlag borrow_;
  std::array<std::size_t, STACK_ARENA_SLOTS> sizes_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
  std::uint64_t live_ = 0;
  std::size_t peak_ = 0;
};

struct HeapBlock {
  std::size_t size = 0;
  std::size_t offset = 0;
  std::optional<std::uint8_t> next;
  std::optional<std::uint8_t> prev;
  bool free = true;
};

struct HeapAllocation {
  float* data;
  std::size_t n;
  std::uint8_t block;
};

class HeapArena {
 public:
  HeapArena(std::byte* base, std::size_t capacity);
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // n elements, 64-byte aligned, uninitialised; best fit over the free blocks.
  HeapAllocation allocate(std::size_t n);
  // A contiguous HeapBlock tensor of the given shape.
  tensor::Tensor allocate_tensor(std::span<const std::size_t> shape);
  tensor::Tensor allocate_tensor(std::initializer_list<std::size_t> shape) {
    return allocate_tensor(std::span<const std::size_t>(shape.begin(), shape.size()));
  }
  void free(std::uint8_t block);

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }
  const HeapBlock& block(std::size_t index) const { return blocks_[index]; }
  std::uint8_t head() const { return head_; }
  std::size_t free_record_count() const { return free_record_count_; }
  // Entry i of the free-record stack, 0 at the bottom.
  std::uint8_t free_record(std::size_t i) const { return free_records_[i]; }

 private:
  void push_free_record(std::uint8_t record);

  std::byte* base_;
  std::size_t capacity_;
  BorrowFlag borrow_;
  std::array<HeapBlock, HEAP_ARENA_BLOCKS> blocks_{};
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::array<std::uint8_t, HEAP_ARENA_BLOCKS> free_records_{};
  std::uint8_t free_record_count_ = 0;
  std::uint8_t head_ = 0;
};

class PersistentArena {
 public:
  PersistentArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  PersistentArena(const PersistentArena&) = delete;
  PersistentArena& operator=(const PersistentArena&) = delete;

  // n elements, 64-byte aligned, never given back.
  float* allocate(std::size_t n);

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }

 private:
  std::byte* base_;
  std::size_t capacity_;
  BorrowFlag borrow_;
  std::size_t used_ = 0;
};

// Owner of the one aligned block the arenas are carved from.
struct AlignedBlock {
  struct Free {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte, Free> memory;
  std::size_t size = 0;
};

class Arenas {
 public:
  // Sizes in bytes, in the order of the model definition.
  static Result<std::unique_ptr<Arenas>, ArenaAllocError> create(std::size_t persistent_bytes,
                                                                 std::size_t stack_bytes,
                                                                 std::size_t heap_bytes);
  Arenas(const Arenas&) = delete;
  Arenas& operator=(const Arenas&) = delete;

  StackArena stack;
  HeapArena heap;
  PersistentArena persistent;

  const AlignedBlock& block() const { return block_; }

 private:
  Arenas(AlignedBlock block, std::size_t persistent_bytes, std::size_t stack_bytes, std::size_t heap_bytes);
  AlignedBlock block_;
};

// The block size for three arena sizes, or the reason it cannot be had.
Result<std::size_t, ArenaAllocError> arena_block_size(std::size_t persistent_bytes, std::size_t stack_bytes,
                                                      std::size_t heap_bytes);

}  // namespace zubrik::arena
