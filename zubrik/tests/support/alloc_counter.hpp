#pragma once

// Allocation counting for tests that show a path allocates nothing. A test
// binary linked with nrv_alloc_counter has its global operator new and delete
// replaced, and its C allocator (malloc, calloc, realloc, aligned_alloc,
// posix_memalign) watched too: replaced for the whole process in plain builds,
// wrapped at link time for the binary's own objects (static libraries
// included, shared ones not) under AddressSanitizer and ThreadSanitizer, which
// own those symbols. Link it only into binaries that count.

#include <cstddef>
#include <utility>

namespace zubrik::testing {

// Counts the allocations made from any thread while it lives. One at a time.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const;
  // Bytes asked for by the largest allocation counted.
  std::size_t largest() const;
};

// The allocations that fn makes.
template <typename Fn>
std::size_t allocations_in(Fn&& fn) {
  const AllocationCounter counter;
  std::forward<Fn>(fn)();
  return counter.count();
}

}  // namespace zubrik::testing
