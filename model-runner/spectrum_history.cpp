#include "model-runner/spectrum_history.hpp"

#include <algorithm>
#include <cstring>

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
  // The first element a longer spectrum would write past the end.
  if (spectrum.size() > num_bins_) (void)index(1, num_bins_, k - 1);
  // Rows are contiguous in time and follow one another, so one move of the
  // whole history by one element shifts every row; each row's last element
  // then holds the next row's oldest and is written below.
  if (k > 1) std::memmove(values_.data(), values_.data() + 1, (values_.size() - 1) * sizeof(float));
  float* re = values_.data();
  float* im = re + num_bins_ * k;
  for (std::size_t b = 0; b < num_bins_; ++b, re += k, im += k) {
    if (b < spectrum.size()) {
      re[k - 1] = spectrum[b].real();
      im[k - 1] = spectrum[b].imag();
    } else if (k > 1) {
      re[k - 1] = re[k - 2];
      im[k - 1] = im[k - 2];
    }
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
