// Many streams on one core: N processors of one model take one 10 ms hop
// each per iteration, round-robin on the calling thread, either sharing one
// model handle or each with its own copy of the model bytes.
//
// Counters: us_per_hop = time per stream and hop; streams_per_core = how many
// such streams one core keeps at real time (10 ms / us_per_hop). Pin the run
// to one core (taskset -c N) so the figures are per core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"

namespace {

namespace mw = tools::model_writer;

constexpr double HOP_SECONDS = 0.010;

struct ModelCopy {
  explicit ModelCopy(const mw::ModelDescription& d) : bytes(mw::write_aligned(d)) {
    NrvModel* raw = nullptr;
    if (nrv_model_create_from_buffer(&raw, bytes.data(), bytes.size()) != NRV_SUCCESS) std::abort();
    handle.reset(raw);
  }
  mw::AlignedBuffer bytes;
  std::unique_ptr<NrvModel> handle;
};

struct ProcessorDeleter {
  void operator()(NrvProcessor* p) const { nrv_processor_destroy(p); }
};

struct ModelCase {
  mw::ModelDescription (*describe)();
  std::uint32_t rate;
};

const ModelCase kModels[] = {{mw::wendrel_l, 16000}, {mw::tobrin_s, 48000}, {mw::tobrin_l, 48000}};

// Arguments: model index, streams, shared handle (1) or one copy per stream (0).
void BM_Streams(benchmark::State& state) {
  const ModelCase& model = kModels[state.range(0)];
  const auto streams = static_cast<std::size_t>(state.range(1));
  const bool shared = state.range(2) != 0;
  const std::size_t frames = model.rate / 100;
  const mw::ModelDescription description = model.describe();

  std::vector<std::unique_ptr<ModelCopy>> copies;
  std::vector<std::unique_ptr<NrvProcessor, ProcessorDeleter>> processors;
  std::vector<std::vector<float>> audio(streams, std::vector<float>(frames));
  for (std::size_t s = 0; s < streams; ++s) {
    if (!shared || copies.empty()) copies.push_back(std::make_unique<ModelCopy>(description));
    NrvProcessor* p = nullptr;
    if (nrv_processor_create(&p, copies.back()->handle.get()) != NRV_SUCCESS) std::abort();
    processors.emplace_back(p);
    if (nrv_processor_initialize(p, model.rate, 1, frames, false) != NRV_SUCCESS) std::abort();
  }

  std::uint32_t seed = 1;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t s = 0; s < streams; ++s) {
      // A fresh quiet noise frame per call, written over the last output (timed, like a host's copy).
      for (float& x : audio[s]) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
      }
      if (nrv_processor_process_interleaved(processors[s].get(), audio[s].data(), 1, frames) != NRV_SUCCESS) {
        state.SkipWithError("processing failed");
        return;
      }
    }
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_hop = seconds / (static_cast<double>(state.iterations()) * static_cast<double>(streams));
  state.counters["us_per_hop"] = per_hop * 1e6;
  state.counters["streams_per_core"] = HOP_SECONDS / per_hop;
  state.SetLabel(copies.front()->handle->model_id);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"model", "streams", "shared"});
  for (int model = 0; model < 3; ++model) {
    for (int shared : {1, 0}) {
      for (int streams : {1, 2, 4, 8}) b->Args({model, streams, shared});
    }
  }
}

BENCHMARK(BM_Streams)->Apply(Cases)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
