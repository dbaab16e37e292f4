// The one replacement of the global allocation functions for counting tests.
// Everything that allocates ends in the raw allocator below exactly once, so
// an operator new is not counted again by the malloc under it.

#include "zubrik/tests/support/alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "zubrik/assert.hpp"

#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && !NRV_ALLOC_COUNTER_WRAP
#error "under a sanitizer the C allocator can only be wrapped at link time (NRV_ALLOC_COUNTER_WRAP)"
#endif

namespace {

// These globals are shared by all threads and constant-initialised, so an allocation made before
// main already finds counting false and leaves the totals at zero.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> largest_bytes{0};

// Runs inside the allocation entries, so it must not allocate itself: it would call back into
// them. Atomics keep it free of locks and heap use.
void note(std::size_t bytes) {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = largest_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the test runs again against the newer value. With bytes 100
  // and seen 40, another thread storing 120 makes the exchange fail, seen becomes 120 and the loop
  // ends with 120 kept.
  while (bytes > seen && !largest_bytes.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

// Saturates on overflow, so an impossible calloc is recorded as a huge request. With 64-bit sizes,
// 2^63 elements of 2 bytes would otherwise wrap to 0.
std::size_t product(std::size_t n, std::size_t size) {
  std::size_t bytes = 0;
  return __builtin_mul_overflow(n, size, &bytes) ? SIZE_MAX : bytes;
}

}  // namespace

// The allocator underneath, reached without passing through a counting entry.
extern "C" {
#if NRV_ALLOC_COUNTER_WRAP
// The linker's --wrap option sends calls to malloc to __wrap_malloc and resolves __real_malloc to
// the allocator's own symbol. The spelling of both prefixes is therefore fixed.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** out, std::size_t alignment, std::size_t size);
#define NRV_ENTRY(name) __wrap_##name
#else
// glibc's own names for its allocator. Calling malloc from the malloc defined below would recurse
// without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
#define NRV_ENTRY(name) name
#endif
}

namespace {

#if NRV_ALLOC_COUNTER_WRAP
void* raw_malloc(std::size_t size) { return __real_malloc(size); }
void* raw_calloc(std::size_t n, std::size_t size) { return __real_calloc(n, size); }
void* raw_realloc(void* p, std::size_t size) { return __real_realloc(p, size); }
void* raw_aligned_alloc(std::size_t alignment, std::size_t size) { return __real_aligned_alloc(alignment, size); }
int raw_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  return __real_posix_memalign(out, alignment, size);
}
#else
void* raw_malloc(std::size_t size) { return __libc_malloc(size); }
void* raw_calloc(std::size_t n, std::size_t size) { return __libc_calloc(n, size); }
void* raw_realloc(void* p, std::size_t size) { return __libc_realloc(p, size); }
void* raw_aligned_alloc(std::size_t alignment, std::size_t size) { return __libc_memalign(alignment, size); }
int raw_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // memalign reports no error code, so the checks are made here. With 8-byte pointers, 4 fails the
  // first test and 24 the second, as 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
#endif

// Null when out of memory.
void* counted_new(std::size_t size, std::size_t alignment = 0) noexcept {
  // Noted before the size is raised to 1, so a zero-byte new counts as one allocation of 0 bytes.
  note(size);
  // malloc(0) may return null, which the throwing forms would take for running out of memory.
  if (size == 0) size = 1;
  // malloc already aligns for max_align_t, and the default alignment of 0 lands here too. Larger
  // alignments need the aligned call.
  if (alignment <= alignof(std::max_align_t)) return raw_malloc(size);
  void* p = nullptr;
  return raw_posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* counted_new_or_throw(std::size_t size, std::size_t alignment = 0) {
  // Turns the null of counted_new into the exception that plain new promises; the nothrow forms
  // hand the null on.
  if (void* p = counted_new(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

extern "C" {
void* NRV_ENTRY(malloc)(std::size_t size) {
  // Noted before the call, so a request that then fails is counted as well.
  note(size);
  return raw_malloc(size);
}
void* NRV_ENTRY(calloc)(std::size_t n, std::size_t size) {
  note(product(n, size));
  return raw_calloc(n, size);
}
void* NRV_ENTRY(realloc)(void* p, std::size_t size) {
  // Counts as one allocation of the full new size, even when the block shrinks or grows in place.
  note(size);
  return raw_realloc(p, size);
}
void* NRV_ENTRY(aligned_alloc)(std::size_t alignment, std::size_t size) {
  note(size);
  return raw_aligned_alloc(alignment, size);
}
int NRV_ENTRY(posix_memalign)(void** out, std::size_t alignment, std::size_t size) {
  note(size);
  return raw_posix_memalign(out, alignment, size);
}
}

void* operator new(std::size_t size) { return counted_new_or_throw(size); }
void* operator new[](std::size_t size) { return counted_new_or_throw(size); }
// The compiler picks the align_val_t forms for types aligned beyond what plain new guarantees.
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_new_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_new_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(size, static_cast<std::size_t>(a));
}
// One free serves every form of new above, because malloc and posix_memalign blocks are both
// released by it. Size and alignment are not needed, and releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace zubrik::testing {

AllocationCounter::AllocationCounter() {
  // Counters share the globals, so a second one would wipe the totals of the first, and its end
  // would stop the counting for both.
  NRV_ASSERT(!counting.load(), "allocation counters do not nest");
  allocations.store(0);
  largest_bytes.store(0);
  // Set last: an allocation from another thread noted before the resets would be lost again.
  counting.store(true);
}

AllocationCounter::~AllocationCounter() { counting.store(false); }

// Reads the running total without stopping it, so it can be called between steps while the counter
// lives.
std::size_t AllocationCounter::count() const { return allocations.load(); }

std::size_t AllocationCounter::largest() const { return largest_bytes.load(); }

}  // namespace zubrik::testing
