// One hop through the transform pair, as the pipeline runs it, at the caller rates it meets.

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "nrv-dsp/stft/fft.hpp"
#include "nrv-dsp/stft/stft.hpp"

namespace {

std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

void BM_StftHop(benchmark::State& state) {
  const auto input_rate = static_cast<std::uint32_t>(state.range(0));
  const auto model_rate = static_cast<std::uint32_t>(state.range(1));
  // The bin count follows the model's rate, whatever the caller's rate is.
  const std::size_t bins = model_rate == 16000 ? 161 : 481;
  nrv_dsp::stft::Stft stft(input_rate, model_rate, bins);
  const std::vector<float> hop = tone(stft.hop_len());
  std::vector<float> out(stft.hop_len());
  std::vector<std::complex<float>> spectrum(bins);
  // Construction and buffers stay outside this loop, so only the two transforms are timed.
  for (auto _ : state) {
    stft.forward(hop, spectrum);
    stft.inverse(spectrum, out);
    // Nothing else reads the output, so without this the optimiser could drop the work.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("FFT length " + std::to_string(2 * stft.hop_len()));
}

// Six caller rates by two model rates give twelve runs, each pair arriving as range(0) and
// range(1).
BENCHMARK(BM_StftHop)
    ->ArgsProduct({{8000, 16000, 22050, 44100, 48000, 96000}, {16000, 48000}})
    ->ArgNames({"rate", "model"});

// The transform pair alone, which dominates the hop above.
void BM_RealFftPair(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  nrv_dsp::stft::RealFft fft(len);
  const std::vector<float> time = tone(len);
  std::vector<float> out(len);
  // A real signal of even length has len / 2 + 1 distinct bins: 882 samples give 442.
  std::vector<std::complex<float>> bins(len / 2 + 1);
  for (auto _ : state) {
    fft.forward(time, bins);
    fft.inverse(bins, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// The lengths are 20 ms at 16, 44.1, 48 and 96 kHz. 882 = 2 x 3 x 3 x 7 x 7 is the one with a
// factor of 7.
BENCHMARK(BM_RealFftPair)->Arg(320)->Arg(882)->Arg(960)->Arg(1920);

}  // namespace

BENCHMARK_MAIN();
