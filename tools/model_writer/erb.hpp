#pragma once

// ERB bands over a spectrum's bins and the two matrices that move between
// bins and bands.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tools::model_writer {

// Widths in bins of `bands` bands spaced evenly on the ERB-rate scale from 0 Hz
// to the Nyquist frequency of sample_rate, bin i lying at i / (num_bins - 1)
// of it: non-decreasing, each at least one bin, summing to num_bins.
// Requires 1 <= bands <= num_bins.
std::vector<std::size_t> erb_band_widths(std::uint32_t sample_rate, std::size_t num_bins,
                                         std::size_t bands);

// [num_bins, bands], row-major: 1/width of the bin's band in its band's column,
// so a row vector of bin powers times it gives each band's mean power.
std::vector<float> erb_filterbank(const std::vector<std::size_t>& widths);
// [bands, num_bins], row-major: 1 for every bin of the band, spreading a band
// gain back over its bins.
std::vector<float> erb_inverse(const std::vector<std::size_t>& widths);

}  // namespace tools::model_writer
