#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "nrv-dsp/stft/stft.hpp"
#include "nrv-dsp/windows.hpp"

using nrv_dsp::stft::band_limit_mask;
using nrv_dsp::stft::Stft;
namespace windows = nrv_dsp::windows;

namespace {

struct Config {
  std::uint32_t input_rate, model_rate;
  std::size_t model_bins, hop;
};

// Hops from the model hop of 10 ms; 22050 Hz gives 220.5, rounded up.
const Config CONFIGS[] = {
    {48000, 48000, 481, 480}, {48000, 16000, 161, 480}, {8000, 16000, 161, 80},   {16000, 16000, 161, 160},
    {44100, 48000, 481, 441}, {22050, 16000, 161, 221}, {22050, 48000, 481, 221}, {96000, 48000, 481, 960},
    {8000, 48000, 481, 80},
};

TEST(Stft, HopAndLatencyFollowTheModelHop) {
  for (const Config& c : CONFIGS) {
    const Stft stft(c.input_rate, c.model_rate, c.model_bins);
    EXPECT_EQ(nrv_dsp::stft::hop_len_for(c.input_rate, c.model_rate, c.model_bins), c.hop);
    EXPECT_EQ(stft.hop_len(), c.hop) << c.input_rate << " " << c.model_rate;
    EXPECT_EQ(stft.latency(), c.hop);
    EXPECT_EQ(stft.num_bins(), c.model_bins);
    EXPECT_EQ(stft.window().size(), 2 * c.hop);
    EXPECT_EQ(stft.forward_mask().size(), c.hop + 1);
  }
}

// Checks mask == 1 up to lo, strictly falling on (lo, hi), 0 from hi on.
void expect_mask_shape(std::span<const float> mask, std::size_t lo, std::size_t hi) {
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (i <= lo) {
      ASSERT_EQ(mask[i], 1.0f) << i;
    } else if (i < hi) {
      ASSERT_LT(mask[i], mask[i - 1]) << i;
      ASSERT_GT(mask[i], 0.0f) << i;
    } else {
      ASSERT_EQ(mask[i], 0.0f) << i;
    }
  }
}

TEST(Stft, HopOfNothing) {
  EXPECT_EQ(nrv_dsp::stft::hop_len_for(48000, 16000, 0), 0u);
  EXPECT_EQ(nrv_dsp::stft::hop_len_for(48000, 0, 161), 0u);
  EXPECT_EQ(nrv_dsp::stft::hop_len_for(40, 16000, 161), 0u);  // 0.4 samples
  EXPECT_EQ(nrv_dsp::stft::hop_len_for(50, 16000, 161), 1u);  // 0.5 rounds up
}

TEST(Stft, MasksAt48kHzWithTheFullBandModel) {
  const Stft stft(48000, 48000, 481);
  for (std::span<const float> mask : {stft.forward_mask(), stft.inverse_mask()}) {
    expect_mask_shape(mask, 456, 480);
    EXPECT_NEAR(mask[457], 0.99572f, 1e-5f);
    EXPECT_NEAR(mask[468], 0.5f, 1e-6f);
    EXPECT_NEAR(mask[479], 0.00428f, 1e-5f);
  }
}

TEST(Stft, MasksAt48kHzWithThe16kHzModel) {
  const Stft stft(48000, 16000, 161);
  expect_mask_shape(stft.forward_mask(), 152, 168);
  EXPECT_NEAR(stft.forward_mask()[160], 0.5f, 1e-6f);
  expect_mask_shape(stft.inverse_mask(), 456, 480);
}

TEST(Stft, MasksBelowTheModelRate) {
  const Stft at8k(8000, 16000, 161);  // cut-off 80, width roundf(4.0)
  expect_mask_shape(at8k.forward_mask(), 76, 80);
  const Stft at44k(44100, 48000, 481);  // cut-off 441, width 22
  expect_mask_shape(at44k.forward_mask(), 419, 441);
  const Stft at22k(22050, 16000, 161);  // cut-off floorf(160.36) = 160, width 8
  expect_mask_shape(at22k.forward_mask(), 152, 168);
}

TEST(BandLimitMask, NarrowAndClampedShapes) {
  // Width beyond the cut-off starts the ramp at bin 0, which stays 1.
  const std::vector<float> wide = band_limit_mask(8, 2, 4);
  expect_mask_shape(wide, 0, 6);
  EXPECT_NEAR(wide[3], 0.5f, 1e-6f);
  // Cut-off on the last bin: the ramp ends there.
  const std::vector<float> last = band_limit_mask(5, 4, 2);
  EXPECT_EQ(last, (std::vector<float>{1.0f, 1.0f, 1.0f, last[3], 0.0f}));
  EXPECT_NEAR(last[3], 0.5f, 1e-6f);
  EXPECT_EQ(band_limit_mask(1, 0, 4), std::vector<float>{1.0f});
}

TEST(Windows, HopTwo) {
  const std::vector<float> w = windows::hann_window(4);
  EXPECT_EQ(w, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  EXPECT_EQ(windows::synthesis_window(w, 2), (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(Windows, SynthesisWindowCompletesTheOverlapAdd) {
  for (std::size_t hop : {80u, 221u, 441u, 480u}) {
    const std::vector<float> w = windows::hann_window(2 * hop);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[hop], 1.0f);
    const std::vector<float> s = windows::synthesis_window(w, hop);
    for (std::size_t j = 0; j < hop; ++j) {
      ASSERT_NEAR(w[j] * s[j] + w[j + hop] * s[j + hop], 1.0f, 1e-6f) << hop << " " << j;
    }
  }
  // Three rows: hop 3 over a window of 8 pads the last row with zeros.
  const std::vector<float> w{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> s = windows::synthesis_window(w, 3);
  const float sums[3] = {1 + 16 + 49, 4 + 25 + 64, 9 + 36};
  for (std::size_t n = 0; n < 8; ++n) EXPECT_FLOAT_EQ(s[n], w[n] / sums[n % 3]);
}

TEST(StftDeath, HopOfZero) {
  EXPECT_DEATH(Stft(40, 16000, 161), "assertion failed: hop_len < window.len\\(\\)");
}

TEST(StftDeath, WrongLengths) {
  Stft stft(8000, 16000, 161);
  std::vector<float> hop(80), short_hop(79);
  std::vector<std::complex<float>> bins(161), few_bins(81);
  EXPECT_DEATH(stft.forward(short_hop, few_bins), "Wrong input length for STFT");
  EXPECT_DEATH(stft.forward(hop, few_bins), "Wrong output length for STFT");
  EXPECT_DEATH(stft.inverse(few_bins, short_hop), "Wrong input length for ISTFT");
  EXPECT_DEATH(stft.inverse(bins, short_hop), "Wrong output length for ISTFT");
}

// Sum of sines centred on FFT bins (no leakage beyond the neighbours) plus an offset.
std::vector<float> bin_centred_signal(std::size_t length, std::size_t fft_len, std::initializer_list<std::size_t> bins,
                                      double offset) {
  std::vector<float> x(length);
  for (std::size_t n = 0; n < length; ++n) {
    double v = offset;
    for (std::size_t k : bins) v += 0.2 * std::sin(2 * std::numbers::pi * double(k) * double(n % fft_len) / double(fft_len));
    x[n] = static_cast<float>(v);
  }
  return x;
}

// Runs the signal through forward and inverse, spectrum unchanged.
std::vector<float> round_trip(Stft& stft, const std::vector<float>& x) {
  const std::size_t hop = stft.hop_len();
  std::vector<std::complex<float>> spectrum(stft.num_bins());
  std::vector<float> y(x.size());
  for (std::size_t at = 0; at + hop <= x.size(); at += hop) {
    stft.forward(std::span(x).subspan(at, hop), spectrum);
    stft.inverse(spectrum, std::span(y).subspan(at, hop));
  }
  return y;
}

TEST(Stft, RoundTripDelaysABandLimitedSignalByOneHop) {
  for (const Config& c : CONFIGS) {
    Stft stft(c.input_rate, c.model_rate, c.model_bins);
    const std::size_t hop = c.hop, n = 2 * hop;
    // Highest bin kept whole: below the forward ramp, the inverse ramp and the model's bins, minus one for leakage.
    const std::size_t cutoff = std::min<std::size_t>(hop, (std::size_t{c.model_rate} * n) / (2 * c.input_rate));
    const std::size_t top = std::min({cutoff - std::max<std::size_t>(4, (cutoff + 10) / 20), hop - hop / 20,
                                      c.model_bins - 1}) - 2;
    // From the third output hop on, the input comes back one hop late.
    const std::vector<float> x = bin_centred_signal(12 * hop, n, {1, 7, top / 2, top}, 0.0);
    const std::vector<float> y = round_trip(stft, x);
    for (std::size_t i = 2 * hop; i < y.size(); ++i) {
      ASSERT_NEAR(y[i], x[i - hop], 1e-6f) << c.input_rate << "/" << c.model_rate << " sample " << i;
    }
    // The first two carry the band limits' ringing around the onset at the end of the first
    // frame, which stays small for a signal that starts smoothly: the first output hop is
    // close to zero and the second close to the first input hop.
    Stft fresh(c.input_rate, c.model_rate, c.model_bins);
    const std::vector<float> smooth = bin_centred_signal(2 * hop, n, {1, 7}, 0.0);
    const std::vector<float> z = round_trip(fresh, smooth);
    for (std::size_t i = 0; i < hop; ++i) {
      ASSERT_NEAR(z[i], 0.0f, 5e-3f) << c.input_rate << "/" << c.model_rate << " first hop";
      ASSERT_NEAR(z[hop + i], smooth[i], 5e-3f) << c.input_rate << "/" << c.model_rate << " second hop";
    }
  }
}

TEST(Stft, BinsAboveTheModelAreDropped) {
  // 48000 Hz with the 16 kHz model: a tone at FFT bin 200 (10 kHz) is beyond the model's 161 bins.
  Stft stft(48000, 16000, 161);
  const std::vector<float> x = bin_centred_signal(10 * 480, 960, {200}, 0.1);
  std::vector<std::complex<float>> spectrum(161);
  for (std::size_t at = 0; at < 5 * 480; at += 480) stft.forward(std::span(x).subspan(at, 480), spectrum);
  // Only the constant offset is left in the model's bins.
  for (std::size_t k = 2; k < 161; ++k) ASSERT_LT(std::abs(spectrum[k]), 1e-3f) << k;
  std::vector<float> y = round_trip(stft, x);
  for (std::size_t i = 2 * 480; i < y.size(); ++i) ASSERT_NEAR(y[i], 0.1f, 1e-5f) << i;
}

TEST(Stft, BelowTheModelRateTheUpperBinsAreZero) {
  Stft stft(8000, 16000, 161);
  const std::vector<float> x = bin_centred_signal(4 * 80, 160, {10, 79}, 0.0);
  std::vector<std::complex<float>> spectrum(161, {5.0f, 5.0f});
  for (std::size_t at = 0; at < x.size(); at += 80) stft.forward(std::span(x).subspan(at, 80), spectrum);
  EXPECT_GT(std::abs(spectrum[10]), 1.0f);
  for (std::size_t k = 80; k < 161; ++k) EXPECT_EQ(spectrum[k], std::complex<float>(0.0f, 0.0f)) << k;

  // The inverse reads only bins 0 .. 80: garbage above changes nothing.
  Stft a(8000, 16000, 161), b(8000, 16000, 161);
  std::vector<std::complex<float>> clean(161), noisy(161);
  clean[3] = noisy[3] = {40.0f, -3.0f};
  for (std::size_t k = 81; k < 161; ++k) noisy[k] = {1e3f, -1e3f};
  std::vector<float> ya(80), yb(80);
  for (int h = 0; h < 2; ++h) {
    a.inverse(clean, ya);
    b.inverse(noisy, yb);
    EXPECT_EQ(ya, yb);
  }
}

TEST(Stft, ZerosGiveExactZeros) {
  Stft stft(44100, 48000, 481);
  const std::vector<float> x(441 * 4, 0.0f);
  for (float y : round_trip(stft, x)) ASSERT_EQ(y, 0.0f);
}

TEST(Stft, IsMovable) {
  Stft a(16000, 16000, 161);
  const std::vector<float> x = bin_centred_signal(6 * 160, 320, {5}, 0.1);
  const std::vector<float> want = round_trip(a, x);
  Stft b(48000, 48000, 481);
  b = Stft(16000, 16000, 161);
  EXPECT_EQ(b.hop_len(), 160u);
  EXPECT_EQ(round_trip(b, x), want);
  Stft c(std::move(b));
  EXPECT_EQ(c.hop_len(), 160u);
}

}  // namespace
