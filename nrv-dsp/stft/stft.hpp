#pragma once

// Short-time Fourier transform on the model's time and frequency grid at the
// caller's sample rate: hops of mono samples to model spectra and back by
// windowed overlap-add. Construction allocates everything; forward() and
// inverse() allocate nothing.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nrv-dsp/stft/fft.hpp"

namespace nrv_dsp::stft {

// Share of the cut-off bin used as the width of the band-limit ramp.
inline constexpr float BAND_MASK_WIDTH_FRACTION = 0.05f;

// The model hop ((model_bins - 1) / model_rate s) at input_rate in samples, rounded half away
// from zero; 0 for a model without bins or rate.
std::size_t hop_len_for(std::uint32_t input_rate, std::uint32_t model_rate, std::size_t model_bins);

// count values: 1 up to bin cutoff - width, a half cosine down to 0 at
// bin min(count - 1, cutoff + width), 0 beyond.
std::vector<float> band_limit_mask(std::size_t count, std::size_t cutoff, std::size_t width);

class Stft {
 public:
  // hop_len_for(input_rate, model_rate, model_bins) must be at least 1.
  Stft(std::uint32_t input_rate, std::uint32_t model_rate, std::size_t model_bins);

  Stft(Stft&&) = default;
  Stft& operator=(Stft&&) = default;

  // One hop of hop_len() samples to num_bins() bins.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);
  // num_bins() bins to one hop of hop_len() samples: the hop given to the previous forward().
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);

  std::size_t hop_len() const { return hop_len_; }
  std::size_t num_bins() const { return num_bins_; }
  // Delay of a forward/inverse pair in samples.
  std::size_t latency() const { return latency_; }
  std::span<const float> window() const { return window_; }
  std::span<const float> synthesis_window() const { return synthesis_window_; }
  std::span<const float> forward_mask() const { return forward_mask_; }
  std::span<const float> inverse_mask() const { return inverse_mask_; }

 private:
  std::size_t hop_len_;
  std::size_t num_bins_;
  std::size_t latency_;
  float scale_;
  // The windows come before the FFT so that a hop of 0 fails on the window check.
  std::vector<float> window_;
  std::vector<float> synthesis_window_;
  std::vector<float> frame_;
  std::vector<float> overlap_;
  std::vector<float> forward_mask_;
  std::vector<float> inverse_mask_;
  RealFft fft_;
  std::vector<float> time_;
  std::vector<std::complex<float>> spectrum_;
};

}  // namespace nrv_dsp::stft
