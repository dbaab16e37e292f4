#pragma once

// The last df_order spectra of a stream, laid out [plane][bin][frame] so the
// network can read them through a borrowed [1, 2, bins, frames] view: plane 0
// real parts, plane 1 imaginary parts, frame 0 the oldest.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "zubrik/tensor/tensor.hpp"

namespace model_runner {

class SpectrumHistory {
 public:
  SpectrumHistory() = default;
  // All zero; bins x frames per plane.
  SpectrumHistory(std::size_t num_bins, std::size_t num_frames);

  // Moves every bin row one frame towards the past and stores the spectrum's
  // first bins as the newest frame (more bins than the history has asserts).
  void push(std::span<const std::complex<float>> spectrum);
  void clear();

  // Borrowed view [1, 2, bins, frames]; releasing it frees nothing.
  zubrik::tensor::Tensor view();

  // Element (plane, bin, frame).
  float at(std::size_t plane, std::size_t bin, std::size_t frame) const;
  std::span<const float> values() const { return values_; }
  std::size_t num_bins() const { return num_bins_; }
  std::size_t num_frames() const { return num_frames_; }

 private:
  std::size_t index(std::size_t plane, std::size_t bin, std::size_t frame) const;

  std::size_t num_bins_ = 0;
  std::size_t num_frames_ = 0;
  std::vector<float> values_;
};

}  // namespace model_runner
