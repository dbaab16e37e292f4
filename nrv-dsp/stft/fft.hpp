#pragma once

// Real-input FFT of any even length over KissFFT. Both directions are
// unnormalised: forward then inverse multiplies by the length. Plans and
// working memory are made at construction; transforms allocate nothing and
// work in the object's own buffers, so calls on one object must not overlap.
//
// KissFFT's real transform is used when half the length has no prime factor
// above 5. Its butterfly for larger primes allocates on every call, so other
// lengths go through a chirp-z (Bluestein) transform of half the length,
// built from KissFFT complex transforms of a length that factors into 2, 3
// and 5, and split into the real spectrum here.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct kiss_fftr_state;
struct kiss_fft_state;

namespace nrv_dsp::stft {

class RealFft {
 public:
  // len even and at least 2.
  explicit RealFft(std::size_t len);

  // len real samples to len / 2 + 1 bins.
  void forward(std::span<const float> time, std::span<std::complex<float>> freq);
  // len / 2 + 1 bins to len real samples; the imaginary parts of the first and last bin must be 0.
  void inverse(std::span<const std::complex<float>> freq, std::span<float> time);

  std::size_t len() const { return len_; }

 private:
  struct PlanFree {
    void operator()(kiss_fftr_state* plan) const;
    void operator()(kiss_fft_state* plan) const;
  };
  using RealPlan = std::unique_ptr<kiss_fftr_state, PlanFree>;
  using ComplexPlan = std::unique_ptr<kiss_fft_state, PlanFree>;
  using Complex = std::complex<float>;

  // Unnormalised DFT of the half-length complex sequence in work_[0 .. len / 2) by chirp-z;
  // the result is left in spectrum_[0 .. len / 2).
  void chirp_z();

  std::size_t len_;
  // Set when half the length has only the factors 2, 3 and 5; the rest is then empty.
  RealPlan real_forward_;
  RealPlan real_inverse_;

  // Chirp-z over a convolution length that KissFFT handles without allocating.
  ComplexPlan conv_forward_;
  ComplexPlan conv_inverse_;
  std::vector<Complex> chirp_;     // e^(-i pi n^2 / (len / 2)) for n < len / 2
  std::vector<Complex> filter_;    // spectrum of the conjugate chirp filter, divided by its length
  std::vector<Complex> twiddles_;  // -i e^(-2 pi i k / len) for k < len / 2, to split the real spectrum
  std::vector<Complex> work_;      // convolution length
  std::vector<Complex> spectrum_;  // convolution length
};

}  // namespace nrv_dsp::stft
