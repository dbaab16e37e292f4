// Matrix products at the network's shapes, reported as weight bytes streamed
// per second beside a plain read of the same bytes.
//
// "hot" reuses one weight buffer (cache-resident where it fits); "cold"
// rotates through copies spanning 256 MiB so every call streams from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zubrik/bench/read_floor.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace {

using zubrik::tensor::Tensor;

constexpr std::size_t kColdBytes = std::size_t{256} << 20;

enum class Weight { Rhs, Lhs };  // vector x matrix, or weight x columns

struct Shape {
  std::size_t m, k, n;
  Weight weight;
  std::size_t weight_floats() const { return weight == Weight::Rhs ? k * n : m * k; }
};

const Shape kShapes[] = {
    {1, 512, 1536, Weight::Rhs},  // GRU gates
    {1, 256, 768, Weight::Rhs},   // GRU gates, smaller layer
    {1, 768, 128, Weight::Rhs},   // grouped linear
    {1, 64, 128, Weight::Rhs},
    {128, 128, 96, Weight::Lhs},  // pointwise convolution
    {128, 9, 32, Weight::Lhs},    // 3x3 convolution
};

// Copies of one weight matrix laid out back to back, 64-byte aligned.
struct WeightCopies {
  std::vector<float> storage;
  std::size_t stride = 0;
  std::size_t count = 0;

  WeightCopies(std::size_t floats, bool cold) {
    stride = (floats + 15) & ~std::size_t{15};
    count = cold ? std::max<std::size_t>(1, kColdBytes / (stride * sizeof(float))) : 1;
    storage.assign(stride * count + 16, 0.25f);
  }
  float* copy(std::size_t i) {
    auto* base = storage.data();
    auto misalign = (reinterpret_cast<std::uintptr_t>(base) / sizeof(float)) % 16;
    return base + (16 - misalign) % 16 + (i % count) * stride;
  }
};

void BM_Matmul(benchmark::State& state, Shape s, bool cold) {
  WeightCopies weights(s.weight_floats(), cold);
  std::vector<float> activations(s.weight == Weight::Rhs ? s.m * s.k : s.k * s.n, 0.5f);
  std::vector<float> out(s.m * s.n);
  Tensor dst = Tensor::borrowed(out.data(), out.size(), {s.m, s.n});
  std::size_t i = 0;
  for (auto _ : state) {
    float* w = weights.copy(i++);
    if (s.weight == Weight::Rhs) {
      const Tensor lhs = Tensor::borrowed(activations.data(), activations.size(), {s.m, s.k});
      const Tensor rhs = Tensor::borrowed(w, s.k * s.n, {s.k, s.n});
      zubrik::tensor::ops::matmul_into(lhs, rhs, dst);
    } else {
      const Tensor lhs = Tensor::borrowed(w, s.m * s.k, {s.m, s.k});
      const Tensor rhs = Tensor::borrowed(activations.data(), activations.size(), {s.k, s.n});
      zubrik::tensor::ops::matmul_into(lhs, rhs, dst);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double bytes = static_cast<double>(s.weight_floats() * sizeof(float));
  state.counters["weight_bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["gflops"] = benchmark::Counter(2.0 * static_cast<double>(s.m * s.n * s.k) / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: reading the same bytes with wide loads and nothing else.
void BM_Read(benchmark::State& state, Shape s, bool cold) {
  WeightCopies weights(s.weight_floats(), cold);
  const std::size_t n = s.weight_floats();
  std::size_t i = 0;
  for (auto _ : state) {
    zubrik::bench::read_floats(weights.copy(i++), n);
  }
  const double bytes = static_cast<double>(n * sizeof(float));
  state.counters["weight_bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
}

std::string name_of(const Shape& s) {
  const std::string left = "[" + std::to_string(s.m) + "x" + std::to_string(s.k) + "]";
  const std::string right = "[" + std::to_string(s.k) + "x" + std::to_string(s.n) + "]";
  return left + "x" + right;
}

const bool kRegistered = [] {
  for (const Shape& s : kShapes) {
    for (bool cold : {false, true}) {
      const std::string suffix = name_of(s) + (cold ? "/cold" : "/hot");
      benchmark::RegisterBenchmark(("matmul_into/" + suffix).c_str(), BM_Matmul, s, cold);
      benchmark::RegisterBenchmark(("read/" + suffix).c_str(), BM_Read, s, cold);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
