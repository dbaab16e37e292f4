#pragma once

// The memory-bound floor beside a benchmark: reading the same floats with
// wide loads and nothing else.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstddef>

namespace zubrik::bench {

// Sums n floats from 32-byte-aligned w, on four accumulators so the loads
// are not waiting on the adds.
inline void read_floats(const float* w, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(w + j));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(w + j + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(w + j + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(w + j + 24));
  }
  float tail = 0.0f;
  for (; j < n; ++j) tail += w[j];
  __m256 sum = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(tail);
}

}  // namespace zubrik::bench
