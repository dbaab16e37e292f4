// The real FFT against a float64 DFT, at lengths whose half has only small prime factors and
// at lengths whose half has large ones.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "nrv-dsp/stft/fft.hpp"

using nrv_dsp::stft::RealFft;

namespace {

// Halves: 1, 80 = 2^4 x 5, 97, 221 = 13 x 17, 441 = 3^2 x 7^2, 480, 1920, 1999 (the chirp angles
// of a large prime half need exact reduction), 2 x 7 x 11; and halves whose first pass cannot take
// four butterflies at once: 5, 60 = 4 x 15, 90 = 2 x 3^2 x 5.
const std::size_t LENGTHS[] = {2, 160, 194, 442, 882, 960, 3840, 3998, 308, 10, 120, 180};

// Bins and samples: error relative to the L2 norm of what is transformed. A float32 FFT errs by
// a few eps x log(len) of it; this is about 25 eps.
constexpr double TOLERANCE = 3e-6;

// e^(sign 2 pi i k n / len), reduced to one turn exactly.
std::complex<double> unit(std::size_t k, std::size_t n, std::size_t len, double sign) {
  const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * n) % len) / static_cast<double>(len);
  return {std::cos(angle), std::sin(angle)};
}

std::vector<float> random_signal(std::size_t len, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(len);
  for (float& v : x) v = dist(gen);
  return x;
}

class RealFftLengths : public testing::TestWithParam<std::size_t> {};

TEST_P(RealFftLengths, ForwardMatchesDft) {
  const std::size_t len = GetParam();
  RealFft fft(len);
  ASSERT_EQ(fft.len(), len);
  const std::vector<float> x = random_signal(len, static_cast<std::uint32_t>(len));
  double l2 = 0.0;
  for (float v : x) l2 += double{v} * v;
  l2 = std::sqrt(l2);

  std::vector<std::complex<float>> bins(len / 2 + 1, {99.0f, 99.0f});
  fft.forward(x, bins);
  for (std::size_t k = 0; k <= len / 2; ++k) {
    std::complex<double> want;
    for (std::size_t n = 0; n < len; ++n) want += double{x[n]} * unit(k, n, len, -1.0);
    ASSERT_LE(std::abs(std::complex<double>(bins[k]) - want), TOLERANCE * l2) << "bin " << k << " want " << want;
  }
  EXPECT_EQ(bins[0].imag(), 0.0f);
  EXPECT_EQ(bins[len / 2].imag(), 0.0f);
}

TEST_P(RealFftLengths, InverseMatchesDftOfTheHermitianSpectrum) {
  const std::size_t len = GetParam();
  const std::size_t half = len / 2;
  RealFft fft(len);
  const std::vector<float> parts = random_signal(2 * (half + 1), static_cast<std::uint32_t>(len) + 1);
  std::vector<std::complex<float>> bins(half + 1);
  for (std::size_t k = 0; k <= half; ++k) bins[k] = {parts[2 * k], parts[2 * k + 1]};
  bins[0].imag(0.0f);
  bins[half].imag(0.0f);
  // Bins 1 .. half - 1 appear twice in the full spectrum, as themselves and conjugated.
  double l2 = double{bins[0].real()} * bins[0].real() + double{bins[half].real()} * bins[half].real();
  for (std::size_t k = 1; k < half; ++k) l2 += 2.0 * std::norm(std::complex<double>(bins[k]));
  l2 = std::sqrt(l2);

  std::vector<float> x(len, 99.0f);
  fft.inverse(bins, x);
  for (std::size_t n = 0; n < len; ++n) {
    double want = double{bins[0].real()} + (n % 2 == 0 ? 1.0 : -1.0) * double{bins[half].real()};
    for (std::size_t k = 1; k < half; ++k) want += 2.0 * (std::complex<double>(bins[k]) * unit(k, n, len, 1.0)).real();
    ASSERT_NEAR(x[n], want, TOLERANCE * l2) << "sample " << n;
  }
}

TEST_P(RealFftLengths, ForwardThenInverseScalesByTheLength) {
  const std::size_t len = GetParam();
  RealFft fft(len);
  const std::vector<float> x = random_signal(len, static_cast<std::uint32_t>(len) + 2);
  std::vector<std::complex<float>> bins(len / 2 + 1);
  std::vector<float> back(len);
  // Twice over, so that state left by one call would show in the next.
  for (int round = 0; round < 2; ++round) {
    fft.forward(x, bins);
    fft.inverse(bins, back);
    for (std::size_t n = 0; n < len; ++n) {
      ASSERT_NEAR(back[n], static_cast<double>(len) * x[n], 4e-6 * static_cast<double>(len)) << "sample " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftLengths, testing::ValuesIn(LENGTHS));

TEST(RealFft, LengthMustBeEvenAndAtLeastTwo) {
  EXPECT_DEATH(RealFft(0), "real FFT of length 0");
  EXPECT_DEATH(RealFft(441), "real FFT of length 441");
}

TEST(RealFft, WrongSliceLengths) {
  RealFft fft(442);
  std::vector<float> time(442);
  std::vector<std::complex<float>> bins(221);
  EXPECT_DEATH(fft.forward(time, bins), "real FFT of length 442 given 442 samples, 221 bins");
  EXPECT_DEATH(fft.inverse(bins, time), "inverse real FFT of length 442 given 221 bins, 442 samples");
}

}  // namespace
