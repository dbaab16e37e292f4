// The transform against numpy's float64 FFT (vectors written by stft_reference.py).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "nrv-dsp/stft/stft.hpp"

using nrv_dsp::stft::Stft;

namespace {

// Expected values for one pair of rates. spectra stores real and imaginary parts alternately,
// model_bins pairs for each hop; input and output hold hop samples for each hop.
struct Reference {
  std::uint32_t input_rate = 0, model_rate = 0, model_bins = 0, hop = 0, n_hops = 0;
  std::vector<double> input, window, synthesis, fmask, imask, spectra, output;
};

// Reads one reference file into a Reference. Problems are reported with ADD_FAILURE and an empty
// optional, because the ASSERT macros cannot be used in a function that returns a value.
std::optional<Reference> load(std::uint32_t input_rate, std::uint32_t model_rate) {
  const std::string path = std::string(NRV_TEST_DATA_DIR) + "/stft_ref_" + std::to_string(input_rate) + "_" +
                           std::to_string(model_rate) + ".bin";
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Reference r;
  std::size_t at = 0;
  bool short_file = false;
  // Copies the next n bytes and moves on, or sets short_file and leaves dst alone. The flag is
  // never cleared, so callers can make several reads and check once afterwards. Bytes are copied
  // raw, so the file must use the host's number layout.
  auto take = [&](void* dst, std::size_t n) {
    if (at + n > bytes.size()) {
      short_file = true;
      return;
    }
    std::memcpy(dst, bytes.data() + at, n);
    at += n;
  };
  // The header is five 32-bit fields, 20 bytes, read in this order.
  for (std::uint32_t* field : {&r.input_rate, &r.model_rate, &r.model_bins, &r.hop, &r.n_hops}) take(field, 4);
  // The header must be checked before its counts are used as array sizes. A file that could not be
  // opened yields no bytes and also ends up here.
  if (short_file || r.hop == 0 || r.n_hops > 64 || r.model_bins > 4096) {
    ADD_FAILURE() << "missing or malformed reference file " << path;
    return std::nullopt;
  }
  auto array = [&](std::vector<double>& a, std::size_t n) {
    a.resize(n);
    take(a.data(), n * sizeof(double));
  };
  const std::size_t n = 2 * std::size_t{r.hop};
  // The arrays are stored back to back, so these calls must keep the file's order. Widening to
  // size_t before multiplying avoids 32-bit overflow.
  array(r.input, std::size_t{r.n_hops} * r.hop);
  array(r.window, n);
  array(r.synthesis, n);
  // A real transform of 2 x hop samples has hop + 1 bins, one mask value for each.
  array(r.fmask, r.hop + 1);
  array(r.imask, r.hop + 1);
  array(r.spectra, std::size_t{r.n_hops} * r.model_bins * 2);
  array(r.output, std::size_t{r.n_hops} * r.hop);
  // Leftover bytes are an error as well as missing ones. With hop 80 and 161 bins, each hop
  // accounts for 80 + 322 + 80 doubles.
  if (short_file || at != bytes.size()) {
    ADD_FAILURE() << "reference file " << path << " has the wrong size";
    return std::nullopt;
  }
  return r;
}

// Windows and masks: f32 cosines against float64 ones.
constexpr double SHAPE_TOLERANCE = 1e-6;
// Spectrum bins: error relative to the L1 norm of the windowed frame, which bounds every bin.
constexpr double SPECTRUM_TOLERANCE = 5e-7;
// Output samples: error relative to the largest input magnitude.
constexpr double OUTPUT_TOLERANCE = 3e-6;

// The size check must come first, since the loop indexes got by the length of want. A failed
// ASSERT returns from this helper only, and the calling test carries on.
void expect_near_all(std::span<const float> got, const std::vector<double>& want, double tolerance,
                     const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
  }
}

class StftReference : public testing::TestWithParam<std::tuple<std::uint32_t, std::uint32_t>> {};

TEST_P(StftReference, MatchesNumpy) {
  const auto [input_rate, model_rate] = GetParam();
  const std::optional<Reference> loaded = load(input_rate, model_rate);
  ASSERT_TRUE(loaded.has_value());
  const Reference& ref = *loaded;
  // The rates in the header must agree with the ones that chose the file name.
  ASSERT_EQ(ref.input_rate, input_rate);
  ASSERT_EQ(ref.model_rate, model_rate);

  Stft stft(input_rate, model_rate, ref.model_bins);
  ASSERT_EQ(stft.hop_len(), ref.hop);
  ASSERT_EQ(stft.latency(), ref.hop);
  expect_near_all(stft.window(), ref.window, SHAPE_TOLERANCE, "window");
  expect_near_all(stft.synthesis_window(), ref.synthesis, SHAPE_TOLERANCE, "synthesis window");
  expect_near_all(stft.forward_mask(), ref.fmask, SHAPE_TOLERANCE, "forward mask");
  expect_near_all(stft.inverse_mask(), ref.imask, SHAPE_TOLERANCE, "inverse mask");

  const std::size_t hop = ref.hop;
  const std::size_t bins = ref.model_bins;
  double input_peak = 0.0;
  for (double x : ref.input) input_peak = std::max(input_peak, std::abs(x));

  // Mirrors the two-hop frame being transformed, starting from silence, so that the error bound
  // can be computed for each hop.
  std::vector<float> frame(2 * hop, 0.0f);
  std::vector<float> in(hop), out(hop);
  std::vector<std::complex<float>> spectrum(bins);
  for (std::size_t h = 0; h < ref.n_hops; ++h) {
    for (std::size_t i = 0; i < hop; ++i) in[i] = static_cast<float>(ref.input[h * hop + i]);
    // The newer half moves to the front before the new hop fills the back. The halves do not
    // overlap, so a plain forward copy is enough.
    std::copy(frame.begin() + static_cast<std::ptrdiff_t>(hop), frame.end(), frame.begin());
    std::copy(in.begin(), in.end(), frame.begin() + static_cast<std::ptrdiff_t>(hop));
    double l1 = 0.0;
    for (std::size_t i = 0; i < 2 * hop; ++i) l1 += std::abs(frame[i] * ref.window[i]);

    stft.forward(in, spectrum);
    for (std::size_t k = 0; k < bins; ++k) {
      // With 161 bins, hop 1 and bin 3 give pair 164, stored at elements 328 and 329.
      const std::complex<double> want(ref.spectra[(h * bins + k) * 2], ref.spectra[(h * bins + k) * 2 + 1]);
      const double err = std::abs(std::complex<double>(spectrum[k]) - want);
      ASSERT_LE(err, SPECTRUM_TOLERANCE * l1) << "hop " << h << " bin " << k << " want " << want;
    }

    // The inverse gets the spectrum just computed rather than the reference one, so the output
    // error includes that of the forward pass. Hops must run in order, because successive outputs
    // overlap.
    stft.inverse(spectrum, out);
    for (std::size_t i = 0; i < hop; ++i) {
      ASSERT_NEAR(out[i], ref.output[h * hop + i], OUTPUT_TOLERANCE * input_peak) << "hop " << h << " sample " << i;
    }
  }
}

// Six input rates by two model rates make 12 cases, each needing its own reference file.
INSTANTIATE_TEST_SUITE_P(Rates, StftReference,
                         testing::Combine(testing::Values(8000u, 16000u, 22050u, 44100u, 48000u, 96000u),
                                          testing::Values(16000u, 48000u)),
                         [](const auto& info) {
                           // Gives names such as 44100_model48000, using only characters that test
                           // names allow.
                           return std::to_string(std::get<0>(info.param)) + "_model" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
