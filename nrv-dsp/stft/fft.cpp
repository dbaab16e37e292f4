#include "nrv-dsp/stft/fft.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "zubrik/assert.hpp"

namespace nrv_dsp::stft {

namespace {

using Complex = std::complex<float>;

constexpr std::size_t MAX_LEN = static_cast<std::size_t>(std::numeric_limits<int>::max());

// n at least 1.
bool only_factors_2_3_5(std::size_t n) {
  for (const std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// e^(-2 pi i k / n). k is reduced modulo one turn in integers first: in floating point the
// angle of a chirp's k = m^2 would lose its low bits long before m reaches the lengths used here.
Complex unit_root(std::size_t k, std::size_t n) {
  const double angle = (2.0 * std::numbers::pi * static_cast<double>(k % n)) / static_cast<double>(n);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
}

float* floats(Complex* p) { return reinterpret_cast<float*>(p); }
const float* floats(const Complex* p) { return reinterpret_cast<const float*>(p); }

// The butterflies are written once over two kinds of value: one complex number, and four
// adjacent ones in a vector register (interleaved, real part first). Products and sums stay
// separate instructions.
struct One {
  float re, im;
};

One operator+(One a, One b) { return {a.re + b.re, a.im + b.im}; }
One operator-(One a, One b) { return {a.re - b.re, a.im - b.im}; }
One scale(One a, float c) { return {a.re * c, a.im * c}; }
One neg_i(One a) { return {a.im, -a.re}; }
One twiddle(One a, One w) { return {a.re * w.re - a.im * w.im, a.im * w.re + a.re * w.im}; }
One conj(One a) { return {a.re, -a.im}; }
One load1(const float* p) { return {p[0], p[1]}; }
void store1(float* p, One a) { p[0] = a.re, p[1] = a.im; }

struct Four {
  __m256 v;
};

Four operator+(Four a, Four b) { return {_mm256_add_ps(a.v, b.v)}; }
Four operator-(Four a, Four b) { return {_mm256_sub_ps(a.v, b.v)}; }
Four scale(Four a, float c) { return {_mm256_mul_ps(a.v, _mm256_set1_ps(c))}; }
Four conj(Four a) {
  return {_mm256_xor_ps(a.v, _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f))};
}
Four neg_i(Four a) { return conj({_mm256_permute_ps(a.v, 0xB1)}); }
Four twiddle(Four a, Four w) {
  const __m256 swapped = _mm256_permute_ps(a.v, 0xB1);
  return {_mm256_addsub_ps(_mm256_mul_ps(a.v, _mm256_moveldup_ps(w.v)),
                           _mm256_mul_ps(swapped, _mm256_movehdup_ps(w.v)))};
}

Four load4(const float* p) { return {_mm256_loadu_ps(p)}; }
// The four values at p, last first.
Four load4_reversed(const float* p) {
  return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_loadu_ps(p)), 0x1B))};
}
void store4(float* p, Four a) { _mm256_storeu_ps(p, a.v); }
Four broadcast(const Complex& w) {
  return {_mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(&w)))};
}
// The four values to p, p + step, p + 2 step and p + 3 step (in floats).
void store4_spread(float* p, std::size_t step, Four a) {
  const __m128 lo = _mm256_castps256_ps128(a.v);
  const __m128 hi = _mm256_extractf128_ps(a.v, 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + step), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * step), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * step), hi);
}

// out[i] = f(a[i], b[i]) for n complex values; out may be a or b.
template <class F>
void zip(std::size_t n, const float* a, const float* b, float* out, F f) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store4(out + 2 * i, f(load4(a + 2 * i), load4(b + 2 * i)));
  for (; i < n; ++i) store1(out + 2 * i, f(load1(a + 2 * i), load1(b + 2 * i)));
}

// out[k] = f(a[k], conj(a[half - k]), w[k]) for first <= k < half: the pairing of mirrored bins
// that splits a half-length complex spectrum into a real one and back.
template <class F>
void mirror_zip(std::size_t first, std::size_t half, const float* a, const float* w, float* out, F f) {
  std::size_t k = first;
  for (; k + 4 <= half; k += 4) {
    store4(out + 2 * k, f(load4(a + 2 * k), conj(load4_reversed(a + 2 * (half - k - 3))), load4(w + 2 * k)));
  }
  for (; k < half; ++k) store1(out + 2 * k, f(load1(a + 2 * k), conj(load1(a + 2 * (half - k))), load1(w + 2 * k)));
}

// In-place forward DFT of R values.
template <int R, class V>
void butterfly(V* a) {
  if constexpr (R == 2) {
    const V t = a[0];
    a[0] = t + a[1];
    a[1] = t - a[1];
  } else if constexpr (R == 3) {
    constexpr float sin60 = 0.866025403784438647f;
    const V sum = a[1] + a[2];
    const V mid = a[0] - scale(sum, 0.5f);
    const V turn = scale(neg_i(a[1] - a[2]), sin60);
    a[0] = a[0] + sum;
    a[1] = mid + turn;
    a[2] = mid - turn;
  } else if constexpr (R == 4) {
    const V s02 = a[0] + a[2], d02 = a[0] - a[2];
    const V s13 = a[1] + a[3], d13 = neg_i(a[1] - a[3]);
    a[0] = s02 + s13;
    a[1] = d02 + d13;
    a[2] = s02 - s13;
    a[3] = d02 - d13;
  } else {
    static_assert(R == 5);
    constexpr float c1 = 0.309016994374947424f, c2 = -0.809016994374947424f;  // cos(2 pi / 5), cos(4 pi / 5)
    constexpr float s1 = 0.951056516295153572f, s2 = 0.587785252292473129f;   // sin(2 pi / 5), sin(4 pi / 5)
    const V t1 = a[1] + a[4], t2 = a[2] + a[3];
    const V d1 = neg_i(a[1] - a[4]), d2 = neg_i(a[2] - a[3]);
    const V m1 = a[0] + scale(t1, c1) + scale(t2, c2);
    const V m2 = a[0] + scale(t1, c2) + scale(t2, c1);
    const V n1 = scale(d1, s1) + scale(d2, s2);
    const V n2 = scale(d1, s2) - scale(d2, s1);
    a[0] = a[0] + t1 + t2;
    a[1] = m1 + n1;
    a[2] = m2 + n2;
    a[3] = m2 - n2;
    a[4] = m1 - n1;
  }
}

// One Stockham pass over interleaved floats: for stride s and span m, the points
// x[q + s (p + j m)], j < R, go through a radix-R butterfly and twiddles w^(p k) into
// y[q + s (R p + k)]. Four consecutive q share a twiddle; on the first pass (s = 1) four
// consecutive p are taken together instead.
template <int R>
void pass(const float* x, float* y, std::size_t s, std::size_t m, const Complex* tw) {
  if (s % 4 == 0) {
    for (std::size_t p = 0; p < m; ++p) {
      Four w[R - 1];
      for (int k = 1; k < R; ++k) w[k - 1] = broadcast(tw[(k - 1) * m + p]);
      for (std::size_t q = 0; q < s; q += 4) {
        Four a[R];
        for (int j = 0; j < R; ++j) a[j] = load4(x + 2 * (q + s * (p + j * m)));
        butterfly<R>(a);
        float* out = y + 2 * (q + s * R * p);
        store4(out, a[0]);
        for (int k = 1; k < R; ++k) store4(out + 2 * s * k, twiddle(a[k], w[k - 1]));
      }
    }
  } else if (s == 1 && m % 4 == 0) {
    for (std::size_t p = 0; p < m; p += 4) {
      Four a[R];
      for (int j = 0; j < R; ++j) a[j] = load4(x + 2 * (p + j * m));
      butterfly<R>(a);
      float* out = y + 2 * R * p;
      store4_spread(out, 2 * R, a[0]);
      for (int k = 1; k < R; ++k) {
        const Four w = load4(floats(tw + (k - 1) * m + p));
        store4_spread(out + 2 * k, 2 * R, twiddle(a[k], w));
      }
    }
  } else {
    for (std::size_t p = 0; p < m; ++p) {
      One w[R - 1];
      for (int k = 1; k < R; ++k) w[k - 1] = load1(floats(tw + (k - 1) * m + p));
      for (std::size_t q = 0; q < s; ++q) {
        One a[R];
        for (int j = 0; j < R; ++j) a[j] = load1(x + 2 * (q + s * (p + j * m)));
        butterfly<R>(a);
        float* out = y + 2 * (q + s * R * p);
        store1(out, a[0]);
        for (int k = 1; k < R; ++k) store1(out + 2 * s * k, twiddle(a[k], w[k - 1]));
      }
    }
  }
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
  NRV_ASSERT(n >= 1 && only_factors_2_3_5(n), "complex FFT of length %zu", n);
  // Fours first: the second pass then already runs four points wide.
  std::vector<int> radices;
  std::size_t rest = n;
  while (rest % 4 == 0) radices.push_back(4), rest /= 4;
  for (const int r : {2, 3, 5}) {
    while (rest % static_cast<std::size_t>(r) == 0) radices.push_back(r), rest /= static_cast<std::size_t>(r);
  }
  std::size_t stride = 1;
  for (const int r : radices) {
    const auto radix = static_cast<std::size_t>(r);
    const std::size_t span = n / (stride * radix);
    passes_.push_back({r, stride, span, twiddles_.size()});
    for (std::size_t k = 1; k < radix; ++k) {
      for (std::size_t p = 0; p < span; ++p) twiddles_.push_back(unit_root(p * k, span * radix));
    }
    stride *= radix;
  }
}

void ComplexFft::run(const float* in, float* out, float* scratch) const {
  if (passes_.empty()) {
    std::copy(in, in + 2 * n_, out);
    return;
  }
  // The passes alternate between out and scratch so that the last one lands in out.
  const float* from = in;
  for (std::size_t i = 0; i < passes_.size(); ++i) {
    const Pass& pass_i = passes_[i];
    float* to = (passes_.size() - 1 - i) % 2 == 0 ? out : scratch;
    const Complex* tw = twiddles_.data() + pass_i.twiddles;
    switch (pass_i.radix) {
      case 2: pass<2>(from, to, pass_i.stride, pass_i.span, tw); break;
      case 3: pass<3>(from, to, pass_i.stride, pass_i.span, tw); break;
      case 4: pass<4>(from, to, pass_i.stride, pass_i.span, tw); break;
      default: pass<5>(from, to, pass_i.stride, pass_i.span, tw); break;
    }
    from = to;
  }
}

namespace {

// The length the complex transforms of a real FFT of length len run at.
std::size_t complex_length(std::size_t len) {
  NRV_ASSERT(len >= 2 && len % 2 == 0 && len <= MAX_LEN, "real FFT of length %zu", len);
  const std::size_t half = len / 2;
  if (only_factors_2_3_5(half)) return half;
  // A linear convolution of two half-length sequences fits in 2 half - 1 points without
  // wrapping; a multiple of 16 keeps every pass vectorised.
  std::size_t conv = 2 * half - 1;
  while (conv % 16 != 0 || !only_factors_2_3_5(conv)) ++conv;
  NRV_ASSERT(conv <= MAX_LEN, "real FFT of length %zu", len);
  return conv;
}

}  // namespace

RealFft::RealFft(std::size_t len)
    : len_(len),
      fft_(complex_length(len)),
      chirp_z_(fft_.size() != len / 2),
      work_(fft_.size()),
      spectrum_(fft_.size()),
      scratch_(fft_.size()) {
  const std::size_t half = len / 2;
  twiddles_.resize(half);
  for (std::size_t k = 0; k < half; ++k) {
    const Complex root = unit_root(k, len);
    twiddles_[k] = {root.imag(), -root.real()};  // -i root
  }
  if (!chirp_z_) return;

  const std::size_t conv = fft_.size();
  chirp_.resize(half);
  for (std::size_t n = 0; n < half; ++n) chirp_[n] = unit_root(n * n, 2 * half);  // e^(-i pi n^2 / half)
  // The filter conj(chirp[|m|]) for -half < m < half, laid out circularly.
  work_[0] = std::conj(chirp_[0]);
  for (std::size_t m = 1; m < half; ++m) work_[m] = work_[conv - m] = std::conj(chirp_[m]);
  filter_.resize(conv);
  fft_.run(floats(work_.data()), floats(filter_.data()), floats(scratch_.data()));
  // The inverse convolution transform is unnormalised; its 1 / conv is folded in here.
  const float scale = static_cast<float>(1.0 / static_cast<double>(conv));
  for (Complex& f : filter_) f = {f.real() * scale, f.imag() * scale};
}

void RealFft::half_dft(const float* in, float* out) {
  if (!chirp_z_) {
    fft_.run(in, out, floats(scratch_.data()));
    return;
  }
  const std::size_t half = len_ / 2;
  float* work = floats(work_.data());
  float* spectrum = floats(spectrum_.data());
  const float* chirp = floats(chirp_.data());
  zip(half, in, chirp, work, [](auto x, auto c) { return twiddle(x, c); });
  std::fill(work_.begin() + static_cast<std::ptrdiff_t>(half), work_.end(), Complex{});
  fft_.run(work, spectrum, floats(scratch_.data()));
  // The inverse transform of the product, taken as conj(DFT(conj(.))).
  zip(fft_.size(), spectrum, floats(filter_.data()), spectrum, [](auto x, auto f) { return conj(twiddle(x, f)); });
  fft_.run(spectrum, work, floats(scratch_.data()));
  zip(half, work, chirp, out, [](auto x, auto c) { return twiddle(conj(x), c); });
}

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> freq) {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1, "real FFT of length %zu given %zu samples, %zu bins",
             len_, time.size(), freq.size());
  // Even samples as real parts, odd ones as imaginary parts: z = DFT(even) + i DFT(odd).
  const std::size_t half = len_ / 2;
  half_dft(time.data(), floats(spectrum_.data()));
  const float* z = floats(spectrum_.data());
  const float* w = floats(twiddles_.data());
  float* x = floats(freq.data());
  x[0] = z[0] + z[1];
  x[1] = 0.0f;
  x[2 * half] = z[0] - z[1];
  x[2 * half + 1] = 0.0f;
  // X[k] = DFT(even)[k] + e^(-2 pi i k / len) DFT(odd)[k] = ((a + b) - i e^(...) (a - b)) / 2
  // with a = z[k] and b = conj(z[half - k]).
  mirror_zip(1, half, z, w, x, [](auto a, auto b, auto w) { return scale((a + b) + twiddle(a - b, w), 0.5f); });
}

void RealFft::inverse(std::span<const std::complex<float>> freq, std::span<float> time) {
  NRV_ASSERT(time.size() == len_ && freq.size() == len_ / 2 + 1,
             "inverse real FFT of length %zu given %zu bins, %zu samples", len_, freq.size(), time.size());
  // The forward split run backwards gives 2 (DFT(even) + i DFT(odd)); its unnormalised inverse
  // DFT, taken as conj(DFT(conj(.))), holds len x the even samples in the real parts and the odd
  // ones in the imaginary parts.
  const std::size_t half = len_ / 2;
  const float* x = floats(freq.data());
  const float* w = floats(twiddles_.data());
  float* z = floats(work_.data());
  mirror_zip(0, half, x, w, z, [](auto a, auto b, auto w) { return conj((a + b) + twiddle(a - b, conj(w))); });
  half_dft(z, time.data());
  zip(half, time.data(), time.data(), time.data(), [](auto t, auto) { return conj(t); });
}

}  // namespace nrv_dsp::stft
