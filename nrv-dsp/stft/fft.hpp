#pragma once

// Real-input FFT of any even length. Both directions are unnormalised:
// forward then inverse multiplies by the length. Plans and working memory are
// made at construction; transforms allocate nothing and work in the object's
// own buffers, so calls on one object must not overlap.
//
// A real transform is a complex transform of half the length over the even
// and odd samples, split into the real spectrum. When half the length has no
// prime factor above 5 that complex transform runs directly; otherwise it is
// a chirp-z (Bluestein) transform built from complex transforms of a length
// that factors into 2, 3 and 5.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace nrv_dsp::stft {

// Forward complex DFT of a length whose only prime factors are 2, 3 and 5, by
// Stockham passes of radix 4, 2, 3 and 5 vectorised four points at a time.
class ComplexFft {
 public:
  // n at least 1, with no prime factor above 5.
  explicit ComplexFft(std::size_t n);

  // out = DFT(in), unnormalised, e^(-2 pi i k n / N). The three buffers hold n complex
  // values each (as interleaved floats) and must not overlap; in is left as it was.
  void run(const float* in, float* out, float* scratch) const;

  std::size_t size() const { return n_; }

 private:
  struct Pass {
    int radix;
    std::size_t stride;      // points already combined: the product of the earlier radices
    std::size_t span;        // butterflies per stride: n / (stride x radix)
    std::size_t twiddles;    // offset of this pass's (radix - 1) x span twiddles
  };

  std::size_t n_;
  std::vector<Pass> passes_;
  std::vector<std::complex<float>> twiddles_;
};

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
  using Complex = std::complex<float>;

  // out = unnormalised DFT of the len / 2 complex values in in (interleaved floats). Of the
  // object's own buffers, in may only be work_ and out only spectrum_.
  void half_dft(const float* in, float* out);

  std::size_t len_;
  // Length len / 2 when that factors into 2, 3 and 5, else the chirp-z convolution length.
  ComplexFft fft_;
  bool chirp_z_;
  std::vector<Complex> chirp_;     // e^(-i pi n^2 / (len / 2)) for n < len / 2, when chirp_z_
  std::vector<Complex> filter_;    // spectrum of the conjugate chirp filter, divided by its length
  std::vector<Complex> twiddles_;  // -i e^(-2 pi i k / len) for k < len / 2, to split the real spectrum
  std::vector<Complex> work_;      // fft_.size() each
  std::vector<Complex> spectrum_;
  std::vector<Complex> scratch_;
};

}  // namespace nrv_dsp::stft
