// One processing call of 10 ms per iteration, for each embedded model with its
// placeholder weights (the arithmetic does not depend on the values).
// rtf = time per call / 10 ms (below 1 is faster than real time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "processor/processor.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "zubrik/bench/forward_hop.hpp"

namespace {

namespace mw = tools::model_writer;

// Keeps the model bytes together with the handle made from them. The core stores the data pointer
// it is given, so the bytes must live as long as the handle; members are destroyed in reverse
// order, which frees the handle first.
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

// Loads a model on its first use and keeps it until exit, so repeated runs of a benchmark do not
// pay for the load again. The index must be 0 to 2, and the unsynchronised cache expects calls
// from one thread.
const LoadedModel& model(int index) {
  static std::unique_ptr<LoadedModel> models[3];
  if (!models[index]) {
    const mw::ModelDescription d[3] = {mw::wendrel_l(), mw::tobrin_s(), mw::tobrin_l()};
    models[index] = std::make_unique<LoadedModel>(d[index]);
  }
  return *models[index];
}

// A processor with its VAD, and 10 ms of fresh noise-like input per call.
class Stream {
 public:
  // The frame count is a hundredth of the rate: 480 at 48000 Hz, 160 at 16000 Hz. It is declared
  // ahead of the buffers because their sizes are computed from it.
  Stream(const NrvModel* model, std::uint32_t rate, std::uint16_t channels, bool planar)
      : frames_(rate / 100),
        channels_(channels),
        planar_(planar),
        interleaved_(frames_ * channels),
        planes_(channels, std::vector<float>(frames_)) {
    if (nrv_processor_create(&p_, model) != NRV_SUCCESS) std::abort();
    if (nrv_processor_initialize(p_, rate, channels, frames_, false) != NRV_SUCCESS) std::abort();
    // Creating the handle also sets the enabled flag in the shared VAD state, so the benchmark
    // runs with the VAD on.
    if (nrv_vad_create(&vad_, p_) != NRV_SUCCESS) std::abort();
    // The planes are not resized after this, so the pointers stay valid.
    for (auto& plane : planes_) ptrs_.push_back(plane.data());
  }
  // A copy would destroy the same handles twice and point into the other object's planes.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    nrv_vad_destroy(vad_);
    nrv_processor_destroy(p_);
  }

  // Processing works in place, so without a refill each call would get the previous output as its
  // input.
  void refill() {
    for (float& x : interleaved_) {
      seed_ = seed_ * 1664525u + 1013904223u;
      // The top 24 bits become a value in [0, 1), then are shifted and scaled to [-0.1, 0.1). From
      // seed 1 the next seed is 1015568748, whose top bits are 3967065, giving about -0.0527.
      x = (static_cast<float>(seed_ >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    // Both layouts carry the same signal: in stereo, frame 3 of channel 1 is taken from
    // interleaved index 3 * 2 + 1 = 7.
    for (std::size_t c = 0; c < channels_; ++c)
      for (std::size_t i = 0; i < frames_; ++i) planes_[c][i] = interleaved_[i * channels_ + c];
  }

  NrvErrorCode process() {
    const NrvErrorCode code = planar_ ? nrv_processor_process_planar(p_, ptrs_.data(), channels_, frames_)
                                      : nrv_processor_process_interleaved(p_, interleaved_.data(), channels_, frames_);
    // Keeps the compiler from treating the output buffers as unused, whichever layout was
    // processed.
    benchmark::DoNotOptimize(interleaved_.data());
    benchmark::DoNotOptimize(planes_[0].data());
    return code;
  }

 private:
  std::size_t frames_;
  std::size_t channels_;
  bool planar_;
  std::vector<float> interleaved_;
  std::vector<std::vector<float>> planes_;
  std::vector<float*> ptrs_;
  NrvProcessor* p_ = nullptr;
  NrvVad* vad_ = nullptr;
  std::uint32_t seed_ = 1;
};

// Arguments: model index, sample rate, channels, planar (0/1).
void BM_ProcessCall(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  Stream stream(model(index).handle.get(), static_cast<std::uint32_t>(state.range(1)),
                static_cast<std::uint16_t>(state.range(2)), state.range(3) != 0);
  // Refilling is kept out of the measured time. As an example of the counter below, 1000 calls
  // stand for 10 s of audio; if they take 0.5 s, the rate is 20 and its inverse, the rtf, is 0.05.
  for (auto _ : state) {
    state.PauseTiming();
    stream.refill();
    state.ResumeTiming();
    if (stream.process() != NRV_SUCCESS) state.SkipWithError("processing failed");
  }
  // Calls per second at one call per 10 ms; its inverse, as a rate, is the real-time factor.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(model(index).handle->model_id);
}

// A mono call at the model's own rate against the bare network forward pass
// of the same model, alternating hop by hop so both see the same machine.
void BM_CallOverForward(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const NrvModel* handle = model(index).handle.get();
  const auto& file = handle->shared->file;
  // Uses the rate stored in the model file, so the call is measured at the rate the network was
  // made for.
  Stream stream(handle, file.definition.sample_rate, 1, false);
  auto hop = zubrik::bench::ForwardHop::create(file);
  if (!hop) {
    state.SkipWithError("model has no network, or its arenas are not available");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration call{}, forward{};
  for (auto _ : state) {
    stream.refill();
    // The refill ends before t0, and t1 closes the call and opens the forward pass, so no time
    // between the two is lost. The library's own time column covers the whole loop body; only the
    // counters show the split.
    const auto t0 = Clock::now();
    if (stream.process() != NRV_SUCCESS) state.SkipWithError("processing failed");
    const auto t1 = Clock::now();
    hop->run();
    const auto t2 = Clock::now();
    call += t1 - t0;
    forward += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["call_us"] = std::chrono::duration<double, std::micro>(call).count() / n;
  state.counters["forward_us"] = std::chrono::duration<double, std::micro>(forward).count() / n;
  // A ratio of totals, so the iteration count cancels out: 300 us per call against 240 us per
  // forward pass gives 1.25.
  state.counters["call_over_forward"] =
      std::chrono::duration<double>(call).count() / std::chrono::duration<double>(forward).count();
  state.SetLabel(handle->model_id);
}

// Four cases per model, twelve in all. The two stereo cases differ only in layout, and every model
// runs at both 48000 and 16000 Hz.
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
// DenseRange includes both ends, so models 0, 1 and 2 all run.
BENCHMARK(BM_CallOverForward)->ArgName("model")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
