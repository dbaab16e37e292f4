// One processing call of 10 ms per iteration, for each embedded model with its
// placeholder weights. rtf = time per call / 10 ms (below 1 is faster than real time).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "processor/processor.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"

namespace {

namespace mw = tools::model_writer;

struct LoadedModel {
  explicit LoadedModel(const mw::ModelDescription& d)
      : bytes(mw::write_aligned(d)) {
    NrvModel* raw = nullptr;
    if (nrv_model_create_from_buffer(&raw, bytes.data(), bytes.size()) != NRV_SUCCESS) std::abort();
    handle.reset(raw);
  }
  mw::AlignedBuffer bytes;
  std::unique_ptr<NrvModel> handle;
};

const LoadedModel& model(int index) {
  static std::unique_ptr<LoadedModel> models[3];
  if (!models[index]) {
    const mw::ModelDescription d[3] = {mw::wendrel_l(), mw::tobrin_s(), mw::tobrin_l()};
    models[index] = std::make_unique<LoadedModel>(d[index]);
  }
  return *models[index];
}

// Arguments: model index, sample rate, channels, planar (0/1).
void BM_ProcessCall(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto channels = static_cast<std::uint16_t>(state.range(2));
  const bool planar = state.range(3) != 0;
  const std::size_t frames = rate / 100;
  NrvProcessor* p = nullptr;
  if (nrv_processor_create(&p, model(index).handle.get()) != NRV_SUCCESS) std::abort();
  if (nrv_processor_initialize(p, rate, channels, frames, false) != NRV_SUCCESS) std::abort();
  NrvVad* vad = nullptr;
  if (nrv_vad_create(&vad, p) != NRV_SUCCESS) std::abort();

  std::vector<float> interleaved(frames * channels);
  std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
  std::vector<float*> ptrs;
  for (auto& plane : planes) ptrs.push_back(plane.data());
  std::uint32_t seed = 1;
  auto refill = [&] {
    for (float& x : interleaved) {
      seed = seed * 1664525u + 1013904223u;
      x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < frames; ++i) planes[c][i] = interleaved[i * channels + c];
  };
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    const NrvErrorCode code = planar ? nrv_processor_process_planar(p, ptrs.data(), channels, frames)
                                     : nrv_processor_process_interleaved(p, interleaved.data(), channels, frames);
    if (code != NRV_SUCCESS) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(interleaved.data());
    benchmark::DoNotOptimize(planes[0].data());
  }
  // Calls per second at one call per 10 ms; its inverse, as a rate, is the real-time factor.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  nrv_vad_destroy(vad);
  nrv_processor_destroy(p);
  state.SetLabel(model(index).handle->model_id);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"model", "rate", "channels", "planar"});
  for (int index = 0; index < 3; ++index) {
    b->Args({index, 48000, 1, 0});
    b->Args({index, 48000, 2, 0});
    b->Args({index, 48000, 2, 1});
    b->Args({index, 16000, 1, 0});
  }
}

BENCHMARK(BM_ProcessCall)->Apply(Cases)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
