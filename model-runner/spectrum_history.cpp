#include "model-runner/spectrum_history.hpp"

#include <algorithm>

#include "zubrik/assert.hpp"

namespace model_runner {

SpectrumHistory::SpectrumHistory(std::size_t num_bins, std::size_t num_frames)
    : num_bins_(num_bins), num_frames_(num_frames), values_(2 * num_bins * num_frames, 0.0f) {}

std::size_t SpectrumHistory::index(std::size_t plane, std::size_t bin, std::size_t frame) const {
  const std::size_t i = plane * num_bins_ * num_frames_ + bin * num_frames_ + frame;
  NRV_ASSERT(i < values_.size(), "spectrum history index %zu out of range for length %zu", i, values_.size());
  return i;
}

void SpectrumHistory::push(std::span<const std::complex<float>> spectrum) {
  const std::size_t k = num_frames_;
  if (k == 0) {
    NRV_ASSERT(spectrum.empty(), "spectrum history has no frame to store %zu bins in", spectrum.size());
    return;
  }
  for (std::size_t i = 0; i + 1 < k; ++i) {
    for (std::size_t b = 0; b < num_bins_; ++b) {
      values_[index(0, b, i)] = values_[index(0, b, i + 1)];
      values_[index(1, b, i)] = values_[index(1, b, i + 1)];
    }
  }
  for (std::size_t b = 0; b < spectrum.size(); ++b) {
    values_[index(0, b, k - 1)] = spectrum[b].real();
    values_[index(1, b, k - 1)] = spectrum[b].imag();
  }
}

void SpectrumHistory::clear() { std::fill(values_.begin(), values_.end(), 0.0f); }

zubrik::tensor::Tensor SpectrumHistory::view() {
  return zubrik::tensor::Tensor::borrowed(values_.data(), values_.size(), {1, 2, num_bins_, num_frames_});
}

float SpectrumHistory::at(std::size_t plane, std::size_t bin, std::size_t frame) const {
  return values_[index(plane, bin, frame)];
}

}  // namespace model_runner
