/*
 * Splits a spectrum's bins into bands spaced evenly on the ERB-rate scale and builds the matrices
 * between the two. Both matrix builders hand out bins in order, widths[0] first, so they must be
 * given the same widths to agree on which bin belongs to which band.
 */
#include "tools/model_writer/erb.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "zubrik/assert.hpp"

namespace tools::model_writer {
namespace {

// ERB-rate scale (Glasberg and Moore) and its inverse, in Hz.
constexpr double EAR_Q = 9.26449;
constexpr double MIN_BW = 24.7;

// log1p and expm1 keep precision near 0 Hz and make the two functions exact inverses up to
// rounding.
double hz_to_erb(double hz) { return EAR_Q * std::log1p(hz / (MIN_BW * EAR_Q)); }
double erb_to_hz(double erb) { return MIN_BW * EAR_Q * std::expm1(erb / EAR_Q); }

}  // namespace

std::vector<std::size_t> erb_band_widths(std::uint32_t sample_rate, std::size_t num_bins,
                                         std::size_t bands) {
  NRV_ASSERT(bands >= 1 && bands <= num_bins, "%zu ERB bands cannot cover %zu bins", bands, num_bins);
  // The floor of 1 Hz keeps the division by nyquist below defined for a sample rate of 0.
  const double nyquist = std::max(1.0, static_cast<double>(sample_rate) / 2.0);
  const double top = hz_to_erb(nyquist);
  std::vector<std::size_t> widths;
  std::size_t previous = 0;
  for (std::size_t j = 1; j <= bands; ++j) {
    std::size_t edge = num_bins;
    if (j < bands) {
      const double f = erb_to_hz(top * static_cast<double>(j) / static_cast<double>(bands));
      const double position = f / nyquist * static_cast<double>(num_bins - 1);
      edge = static_cast<std::size_t>(std::ceil(position));
      // The first clamp gives this band at least one bin, the second leaves one for each band
      // still to come. Four bands over four bins are thus forced to edges 1, 2, 3, 4.
      edge = std::max(edge, previous + 1);
      edge = std::min(edge, num_bins - (bands - j));
    }
    widths.push_back(edge - previous);
    previous = edge;
  }
  // Rounding can leave a narrower band after a wider one; the widths of the
  // ideal bands grow, so order them.
  std::sort(widths.begin(), widths.end());
  NRV_ASSERT(std::accumulate(widths.begin(), widths.end(), std::size_t{0}) == num_bins,
             "ERB widths do not cover the bins");
  return widths;
}

// Widths {1, 2} give the rows (1, 0), (0, 0.5), (0, 0.5).
std::vector<float> erb_filterbank(const std::vector<std::size_t>& widths) {
  const std::size_t bands = widths.size();
  const std::size_t bins = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  std::vector<float> m(bins * bands, 0.0f);
  std::size_t bin = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    for (std::size_t k = 0; k < widths[band]; ++k, ++bin) {
      m[bin * bands + band] = 1.0f / static_cast<float>(widths[band]);
    }
  }
  return m;
}

// Widths {1, 2} give the rows (1, 0, 0) and (0, 1, 1), so both bins of the second band get its
// gain unchanged.
std::vector<float> erb_inverse(const std::vector<std::size_t>& widths) {
  const std::size_t bands = widths.size();
  const std::size_t bins = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  std::vector<float> m(bands * bins, 0.0f);
  std::size_t bin = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    for (std::size_t k = 0; k < widths[band]; ++k, ++bin) m[band * bins + bin] = 1.0f;
  }
  return m;
}

}  // namespace tools::model_writer
