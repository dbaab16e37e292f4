/*
 * Computes a Hann window and, for a given analysis window and hop, the matching window that makes
 * overlap-added frames sum to one.
 */
#include "nrv-dsp/windows.hpp"

#include <cmath>

#include "zubrik/assert.hpp"

namespace nrv_dsp::windows {

std::vector<float> hann_window(std::size_t size) {
  std::vector<float> w(size);
  const float n_total = static_cast<float>(size);
  for (std::size_t n = 0; n < size; ++n) {
    w[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * 6.2831855f) / n_total);
  }
  return w;
}

std::vector<float> synthesis_window(std::span<const float> window, std::size_t hop_len) {
  NRV_ASSERT(hop_len < window.size(), "assertion failed: hop_len < window.len()");
  const std::size_t rows = (window.size() + hop_len - 1) / hop_len;
  // Zero padding fills the last row. For {0, 0.5, 1, 0.5} at hop 2 the column sums are {1, 0.5}
  // and the result is {0, 1, 1, 1}; each column needs a nonzero sample.
  std::vector<float> squares(rows * hop_len, 0.0f);
  for (std::size_t n = 0; n < window.size(); ++n) squares[n] = window[n] * window[n];
  std::vector<float> sums(hop_len, 0.0f);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t j = 0; j < hop_len; ++j) sums[j] = sums[j] + squares[row * hop_len + j];
  }
  std::vector<float> out(window.size());
  for (std::size_t n = 0; n < window.size(); ++n) out[n] = window[n] / sums[n % hop_len];
  return out;
}

}  // namespace nrv_dsp::windows
