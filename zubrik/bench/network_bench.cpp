// One forward pass of the enhancement network per hop, for each embedded
// model, beside a plain read of the same model's weights.
//
// Per hop: the time, its ratio to the 10 ms hop (real-time factor) and the
// model's weight bytes divided by the time. The read benchmark streams the
// same data region with wide loads and nothing else: the memory-bound floor.
// Both run single-threaded, as the network does.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nrvmodel/deserialization/model_file.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "zubrik/bench/forward_hop.hpp"
#include "zubrik/bench/read_floor.hpp"

namespace {

constexpr double HOP_SECONDS = 0.010;

// A model file in 64-byte-aligned memory, verified and decoded in place.
struct LoadedModel {
  tools::model_writer::AlignedBuffer bytes;
  nrvmodel::deserialization::ModelFile file;
};

std::unique_ptr<LoadedModel> load(const std::string& name) {
  auto bytes = tools::model_writer::read_aligned(std::string(NRV_MODELS_DIR) + "/" + name + ".nrvm");
  if (!bytes || bytes->size() == 0) return nullptr;
  auto parsed = nrvmodel::deserialization::parse_model_file(bytes->data(), bytes->size());
  if (!parsed.ok()) return nullptr;
  return std::unique_ptr<LoadedModel>(new LoadedModel{std::move(*bytes), std::move(parsed.value())});
}

void BM_Forward(benchmark::State& state, const char* name) {
  const auto model = load(name);
  if (!model) {
    state.SkipWithError("model file missing or invalid (build target nrv_embedded_models)");
    return;
  }
  auto hop = zubrik::bench::ForwardHop::create(model->file);
  if (!hop) {
    state.SkipWithError("model has no network, or its arenas are not available");
    return;
  }
  for (auto _ : state) hop->run();
  const double weight_bytes = static_cast<double>(model->file.data_region.size());
  state.counters["weight_bytes_per_s"] =
      benchmark::Counter(weight_bytes, benchmark::Counter::kIsIterationInvariantRate);
  // (seconds per hop) / 10 ms, via the inverted rate of 10 ms per iteration.
  state.counters["real_time_factor"] =
      benchmark::Counter(HOP_SECONDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["weight_MB"] = weight_bytes / 1e6;
}

// The floor: reading the same data region with wide loads and nothing else.
void BM_ReadWeights(benchmark::State& state, const char* name) {
  const auto model = load(name);
  if (!model) {
    state.SkipWithError("model file missing or invalid (build target nrv_embedded_models)");
    return;
  }
  const auto region = model->file.data_region;
  const auto* w = reinterpret_cast<const float*>(region.data());  // 64-byte aligned
  const std::size_t n = region.size() / sizeof(float);
  for (auto _ : state) zubrik::bench::read_floats(w, n);
  state.counters["weight_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(region.size()), benchmark::Counter::kIsIterationInvariantRate);
}

const bool REGISTERED = [] {
  for (const char* name : {"wendrel_l", "tobrin_l", "tobrin_s"}) {
    benchmark::RegisterBenchmark((std::string("forward/") + name).c_str(), BM_Forward, name)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("read_weights/") + name).c_str(), BM_ReadWeights, name)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
