#pragma once

// Real-input FFT of any even length over KissFFT. Both directions are
// unnormalised: forward then inverse multiplies by the length. Plans and
// working memory are made at construction; transforms allocate nothing of
// their own.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

struct kiss_fftr_state;

namespace nrv_dsp::stft {

class RealFft {
 public:
  // len even and at least 2.
  explicit RealFft(std::size_t len);

  // len real samples to len / 2 + 1 bins.
  void forward(std::span<const float> time, std::span<std::complex<float>> freq) const;
  // len / 2 + 1 bins to len real samples; the imaginary parts of the first and last bin must be 0.
  void inverse(std::span<const std::complex<float>> freq, std::span<float> time) const;

  std::size_t len() const { return len_; }

 private:
  struct PlanFree {
    void operator()(kiss_fftr_state* plan) const;
  };
  using Plan = std::unique_ptr<kiss_fftr_state, PlanFree>;

  std::size_t len_;
  Plan forward_;
  Plan inverse_;
};

}  // namespace nrv_dsp::stft
