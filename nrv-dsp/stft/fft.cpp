#include "nrv-dsp/stft/fft.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "zubrik/assert.hpp"

namespace nrv_dsp::stft {

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

namespace {

using Complex = std::complex<float>;

constexpr std::size_t MAX_LEN = static_cast<std::size_t>(std::numeric_limits<int>::max());

// Written out: the library's complex product also checks for infinities and NaNs.
Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// n at least 1.
bool only_factors_2_3_5(std::size_t n) {
  for (const std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

kiss_fft_cpx* cpx(std::vector<Complex>& v) { return reinterpret_cast<kiss_fft_cpx*>(v.data()); }

kiss_fftr_state* real_plan(std::size_t len, bool inverse) {
  kiss_fftr_state* p = kiss_fftr_alloc(static_cast<int>(len), inverse ? 1 : 0, nullptr, nullptr);
  NRV_ASSERT(p != nullptr, "out of memory planning a real FFT of length %zu", len);
  return p;
}

kiss_fft_state* complex_plan(std::size_t len, bool inverse) {
  kiss_fft_state* p = kiss_fft_alloc(static_cast<int>(len), inverse ? 1 : 0, nullptr, nullptr);
  NRV_ASSERT(p != nullptr, "out of memory planning an FFT of length %zu", len);
  return p;
}

// e^(-i pi n^2 / half). n^2 is reduced modulo one turn in integers first: in floating point
// the angle would lose its low bits long before n reaches the lengths used here.
Complex chirp(std::size_t n, std::size_t half) {
  const std::uint64_t turn = (std::uint64_t{n} * n) % (2 * std::uint64_t{half});
  const double angle = (std::numbers::pi * static_cast<double>(turn)) / static_cast<double>(half);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
}

}  // namespace

void RealFft::PlanFree::operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }
void RealFft::PlanFree::operator()(kiss_fft_state* p) const { kiss_fft_free(p); }

RealFft::RealFft(std::size_t len) : len_(len) {
  NRV_ASSERT(len >= 2 && len % 2 == 0 && len <= MAX_LEN, "real FFT of length %zu", len);
  const std::size_t half = len / 2;
  if (only_factors_2_3_5(half)) {
    real_forward_.reset(real_plan(len, false));
    real_inverse_.reset(real_plan(len, true));
    return;
  }

  // A linear convolution of two half-length sequences fits in 2 half - 1 points without wrapping.
  std::size_t conv = 2 * half - 1;
  while (!only_factors_2_3_5(conv)) ++conv;
  NRV_ASSERT(conv <= MAX_LEN, "real FFT of length %zu", len);
  conv_forward_.reset(complex_plan(conv, false));
  conv_inverse_.reset(complex_plan(conv, true));

  chirp_.resize(half);
  twiddles_.resize(half);
  for (std::size_t n = 0; n < half; ++n) {
    chirp_[n] = chirp(n, half);
    const double angle = (2.0 * std::numbers::pi * static_cast<double>(n)) / static_cast<double>(len);
    twiddles_[n] = {static_cast<float>(-std::sin(angle)), static_cast<float>(-std::cos(angle))};
  }

  // The filter conj(chirp[|m|]) for -half < m < half, laid out circularly.
  work_.assign(conv, Complex{});
  spectrum_.assign(conv, Complex{});
  filter_.assign(conv, Complex{});
  work_[0] = std::conj(chirp_[0]);
  for (std::size_t m = 1; m < half; ++m) work_[m] = work_[conv - m] = std::conj(chirp_[m]);
  kiss_fft(conv_forward_.get(), cpx(work_), cpx(filter_));
  // The inverse convolution transform is unnormalised; its 1 / conv is folded in here.
  const float scale = static_cast<float>(1.0 / static_cast<double>(conv));
  for (Complex& f : filter_) f = {f.real() * scale, f.imag() * scale};
}

void RealFft::chirp_z() {
  const std::size_t half = chirp_.size();
  for (std::size_t n = 0; n < half; ++n) work_[n] = mul(work_[n], chirp_[n]);
  std::fill(work_.begin() + static_cast<std::ptrdiff_t>(half), work_.end(), Complex{});
  // KissFFT allocates when a transform runs in place, so the two buffers take turns.
  kiss_fft(conv_forward_.get(), cpx(work_), cpx(spectrum_));
  for (std::size_t m = 0; m < spectrum_.size(); ++m) spectrum_[m] = mul(spectrum_[m], filter_[m]);
  kiss_fft(conv_inverse_.get(), cpx(spectrum_), cpx(work_));
  for (std::size_t k = 0; k < half; ++k) spectrum_[k] = mul(work_[k], chirp_[k]);
}

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> freq) {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1, "real FFT of length %zu given %zu samples, %zu bins",
             len_, time.size(), freq.size());
  if (real_forward_) {
    kiss_fftr(real_forward_.get(), time.data(), reinterpret_cast<kiss_fft_cpx*>(freq.data()));
    return;
  }
  // Even samples as real parts, odd ones as imaginary parts: z = DFT(even) + i DFT(odd).
  const std::size_t half = len_ / 2;
  for (std::size_t n = 0; n < half; ++n) work_[n] = {time[2 * n], time[2 * n + 1]};
  chirp_z();
  const Complex z0 = spectrum_[0];
  freq[0] = {z0.real() + z0.imag(), 0.0f};
  freq[half] = {z0.real() - z0.imag(), 0.0f};
  for (std::size_t k = 1; k < half; ++k) {
    const Complex a = spectrum_[k];
    const Complex b = std::conj(spectrum_[half - k]);
    // X[k] = DFT(even)[k] + e^(-2 pi i k / len) DFT(odd)[k] = ((a + b) - i e^(...) (a - b)) / 2.
    const Complex x = (a + b) + mul(twiddles_[k], a - b);
    freq[k] = {0.5f * x.real(), 0.5f * x.imag()};
  }
}

void RealFft::inverse(std::span<const std::complex<float>> freq, std::span<float> time) {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1,
             "inverse real FFT of length %zu given %zu bins, %zu samples", len_, freq.size(), time.size());
  if (real_inverse_) {
    kiss_fftri(real_inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(freq.data()), time.data());
    return;
  }
  // The forward split run backwards gives 2 (DFT(even) + i DFT(odd)); its unnormalised inverse
  // DFT, taken as conj(DFT(conj(.))), holds len x the even samples in the real parts and the odd
  // ones in the imaginary parts.
  const std::size_t half = len_ / 2;
  for (std::size_t k = 0; k < half; ++k) {
    const Complex a = freq[k];
    const Complex b = std::conj(freq[half - k]);
    work_[k] = std::conj((a + b) + mul(std::conj(twiddles_[k]), a - b));
  }
  chirp_z();
  for (std::size_t n = 0; n < half; ++n) {
    time[2 * n] = spectrum_[n].real();
    time[2 * n + 1] = -spectrum_[n].imag();
  }
}

}  // namespace nrv_dsp::stft
