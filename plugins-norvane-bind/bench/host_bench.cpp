// Host-level processing cost per model: 10 ms mono frames through the exported
// functions, as a host calls them (clone, frame record in a library buffer,
// process). Reports time per frame and the real-time factor (processing time
// over audio time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "plugins-norvane-bind/host_encoding.hpp"

using namespace plugins_norvane_bind;

namespace {

// args: model wire value (1 WendrelL, 2 TobrinS, 3 TobrinL), sample rate.
void BM_HostProcess(benchmark::State& state) {
  const auto model = static_cast<uint32_t>(state.range(0));
  const auto rate = static_cast<uint32_t>(state.range(1));
  const uint32_t frames = rate / 100;

  CallStatus status{};
  const uint64_t enhancer = bind_plugins_norvane_bind_fn_constructor_enhancer_new(
      host::library_buffer(host::settings_record(rate, 1, frames, static_cast<int32_t>(model))), &status);
  if (status.code != CALL_STATUS_SUCCESS) {
    state.SkipWithError("constructor failed");
    return;
  }

  std::vector<float> frame(frames);
  const std::vector<uint8_t> record = host::frame_record(frame.data(), frames);
  uint64_t position = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (float& s : frame) s = 0.1f * std::sin(0.05f * static_cast<float>(position++ % 6000));
    state.ResumeTiming();
    const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(enhancer, &status);
    bind_plugins_norvane_bind_fn_method_enhancer_process(reference, host::library_buffer(record), &status);
    if (status.code != CALL_STATUS_SUCCESS) {
      state.SkipWithError("process failed");
      break;
    }
    benchmark::DoNotOptimize(frame.data());
  }
  bind_plugins_norvane_bind_fn_free_enhancer(enhancer, &status);
  // Audio seconds per second, inverted: processing time over audio time.
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_HostProcess)
    ->ArgNames({"model", "rate"})
    ->ArgsProduct({{1, 2, 3}, {48000, 16000}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
