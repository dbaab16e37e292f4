#include "nrv-dsp/stft/fft.hpp"

#include <kissfft/kiss_fftr.h>

#include <cstdlib>
#include <limits>

#include "zubrik/assert.hpp"

namespace nrv_dsp::stft {

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

namespace {

kiss_fftr_state* plan(std::size_t len, bool inverse) {
  NRV_ASSERT(len >= 2 && len % 2 == 0 && len <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
             "real FFT of length %zu", len);
  kiss_fftr_state* p = kiss_fftr_alloc(static_cast<int>(len), inverse ? 1 : 0, nullptr, nullptr);
  NRV_ASSERT(p != nullptr, "out of memory planning a real FFT of length %zu", len);
  return p;
}

}  // namespace

void RealFft::PlanFree::operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }

RealFft::RealFft(std::size_t len) : len_(len), forward_(plan(len, false)), inverse_(plan(len, true)) {}

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> freq) const {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1, "real FFT of length %zu given %zu samples, %zu bins",
             len_, time.size(), freq.size());
  kiss_fftr(forward_.get(), time.data(), reinterpret_cast<kiss_fft_cpx*>(freq.data()));
}

void RealFft::inverse(std::span<const std::complex<float>> freq, std::span<float> time) const {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1,
             "inverse real FFT of length %zu given %zu bins, %zu samples", len_, freq.size(), time.size());
  kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(freq.data()), time.data());
}

}  // namespace nrv_dsp::stft
