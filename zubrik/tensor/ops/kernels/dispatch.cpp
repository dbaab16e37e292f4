#include "zubrik/tensor/ops/kernels/dispatch.hpp"

#include <atomic>

namespace zubrik::tensor::ops::kernels {

namespace {

// Constant-initialised: reading it needs no guard and loading the library runs nothing.
constinit std::atomic<const Table*> current{nullptr};

const Table& best() { return wide_supported() ? wide_table() : baseline_table(); }

}  // namespace

bool wide_supported() {
  __builtin_cpu_init();
  // The x86-64-v4 set; libgcc reports these only when the OS saves the 512-bit state.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512cd");
}

const Table& active() {
  const Table* table = current.load(std::memory_order_relaxed);
  if (table != nullptr) return *table;
  const Table* expected = nullptr;
  // A level forced in between wins.
  current.compare_exchange_strong(expected, &best(), std::memory_order_relaxed);
  return *current.load(std::memory_order_relaxed);
}

bool force_level(Level level) {
  if (level == Level::Wide && !wide_supported()) return false;
  current.store(level == Level::Wide ? &wide_table() : &baseline_table(), std::memory_order_relaxed);
  return true;
}

}  // namespace zubrik::tensor::ops::kernels
