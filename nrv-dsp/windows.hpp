#pragma once

// Analysis and synthesis windows for the short-time transform.

#include <cstddef>
#include <span>
#include <vector>

namespace nrv_dsp::windows {

// Periodic Hann window: w[n] = 0.5 - 0.5 cos(2 pi n / size).
std::vector<float> hann_window(std::size_t size);

// Overlap-add synthesis window for `window` at hop `hop_len`: the analysis
// window times this window, summed over the frames overlapping a sample, is 1.
std::vector<float> synthesis_window(std::span<const float> window, std::size_t hop_len);

}  // namespace nrv_dsp::windows
