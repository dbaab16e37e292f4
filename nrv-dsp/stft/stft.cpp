/*
 * Turns hops of samples into masked spectra and back by overlap-add. Analysis windows the previous
 * and current hop together, transforms them, and fits the bins to the model's count; synthesis
 * reverses this and adds each frame's first half to the tail kept from the frame before. The
 * sample history and that tail persist between calls, so hops must arrive in stream order. Both
 * directions overwrite the same time and spectrum buffers, so their calls must not overlap.
 */
#include "nrv-dsp/stft/stft.hpp"

#include <algorithm>
#include <cmath>

#include "nrv-dsp/convert.hpp"
#include "nrv-dsp/windows.hpp"
#include "zubrik/assert.hpp"

namespace nrv_dsp::stft {

namespace {

using convert::saturating_cast;


// Bin of the model's Nyquist frequency at the input rate, within 0 .. hop.
std::size_t forward_cutoff(std::uint32_t input_rate, std::uint32_t model_rate, std::size_t fft_len,
                           std::size_t hop) {
  // A bin is input_rate / fft_len Hz wide, and the model's Nyquist is half its rate. For 48000 Hz
  // input, a 16000 Hz model and 960 points this gives 16000 * 960 / 96000 = bin 160. The clamp
  // matters when the model's rate exceeds the input's, which would put the bin beyond hop.
  const float bin = std::floor((static_cast<float>(model_rate) * static_cast<float>(fft_len)) /
                               (2.0f * static_cast<float>(input_rate)));
  const auto cutoff = saturating_cast<std::int64_t>(bin);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(cutoff, 0, static_cast<std::int64_t>(hop)));
}

}  // namespace

std::size_t hop_len_for(std::uint32_t input_rate, std::uint32_t model_rate, std::size_t model_bins) {
  // Without this, model_bins - 1 would wrap around for zero bins and a zero rate would divide by
  // zero.
  if (model_bins == 0 || model_rate == 0) return 0;
  // With 161 bins at 16000 Hz the hop lasts 0.01 s, which is 480 samples at 48000 Hz and 441 at
  // 44100 Hz.
  const float model_hop_secs = static_cast<float>(model_bins - 1) / static_cast<float>(model_rate);
  return saturating_cast<std::size_t>(std::round(model_hop_secs * static_cast<float>(input_rate)));
}

std::vector<float> band_limit_mask(std::size_t count, std::size_t cutoff, std::size_t width) {
  NRV_ASSERT(count >= 1, "band-limit mask of no bins");
  // The comparison comes first because the unsigned subtraction would wrap when the ramp is wider
  // than the cut-off.
  const std::size_t lo = width > cutoff ? 0 : cutoff - width;
  const std::size_t hi = std::min(count - 1, cutoff + width);
  const float span = static_cast<float>(hi - lo);
  std::vector<float> mask(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i <= lo) {
      mask[i] = 1.0f;
    } else if (i < hi) {
      // Reached only for lo < i < hi, so span is never zero here. With cutoff 160 and width 8 the
      // ramp runs from bin 152 to 168 and passes 0.5 at bin 160.
      mask[i] = (std::cos((static_cast<float>(i - lo) / span) * 3.1415927f) + 1.0f) * 0.5f;
    } else {
      mask[i] = 0.0f;
    }
  }
  mask[0] = 1.0f;
  mask[count - 1] = std::clamp(mask[count - 1], 0.0f, 1.0f);
  return mask;
}

namespace {

// Mask over the hop + 1 FFT bins with a ramp of 5% of the cut-off, never narrower than 4 bins.
std::vector<float> fft_bin_mask(std::size_t hop, std::size_t cutoff) {
  auto width = saturating_cast<std::size_t>(std::round(static_cast<float>(cutoff) * BAND_MASK_WIDTH_FRACTION));
  if (width < 5) width = 4;
  return band_limit_mask(hop + 1, cutoff, width);
}

}  // namespace

// Initialisers read members set before them, so the declaration order in the class matters. The
// inverse mask takes hop_len_ itself as cut-off, so its ramp falls to 0 exactly at the last bin.
Stft::Stft(std::uint32_t input_rate, std::uint32_t model_rate, std::size_t model_bins)
    : hop_len_(hop_len_for(input_rate, model_rate, model_bins)),
      num_bins_(model_bins),
      latency_(hop_len_),
      scale_(1.0f / static_cast<float>(2 * hop_len_)),
      window_(windows::hann_window(2 * hop_len_)),
      synthesis_window_(windows::synthesis_window(window_, hop_len_)),
      frame_(2 * hop_len_, 0.0f),
      overlap_(hop_len_, 0.0f),
      forward_mask_(fft_bin_mask(hop_len_, forward_cutoff(input_rate, model_rate, 2 * hop_len_, hop_len_))),
      inverse_mask_(fft_bin_mask(hop_len_, hop_len_)),
      fft_(2 * hop_len_),
      time_(2 * hop_len_, 0.0f),
      spectrum_(hop_len_ + 1) {}

void Stft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  NRV_ASSERT(input.size() == hop_len_, "Wrong input length for STFT");
  NRV_ASSERT(output.size() == num_bins_, "Wrong output length for STFT");
  const std::size_t n = frame_.size();
  // Slides the previous hop into the first half, making room for the new one in the second.
  std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop_len_), frame_.end(), frame_.begin());
  std::ranges::copy(input, frame_.begin() + static_cast<std::ptrdiff_t>(n - hop_len_));
  for (std::size_t i = 0; i < n; ++i) time_[i] = window_[i] * frame_[i];
  fft_.forward(time_, spectrum_);
  for (std::size_t k = 0; k <= hop_len_; ++k) {
    const float m = forward_mask_[k];
    spectrum_[k] = {spectrum_[k].real() * m, spectrum_[k].imag() * m};
  }
  // For 48000 Hz input and a 161-bin, 16000 Hz model, 161 of 481 bins are passed on. At 8000 Hz
  // input there are only 81, and the other 80 outputs are zeroed.
  const std::size_t passed = std::min(hop_len_ + 1, num_bins_);
  std::copy_n(spectrum_.begin(), passed, output.begin());
  std::fill(output.begin() + static_cast<std::ptrdiff_t>(passed), output.end(), std::complex<float>{});
}

void Stft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  NRV_ASSERT(input.size() == num_bins_, "Wrong input length for ISTFT");
  NRV_ASSERT(output.size() == hop_len_, "Wrong output length for ISTFT");
  const std::size_t passed = std::min(num_bins_, hop_len_ + 1);
  std::copy_n(input.begin(), passed, spectrum_.begin());
  std::fill(spectrum_.begin() + static_cast<std::ptrdiff_t>(passed), spectrum_.end(), std::complex<float>{});
  for (std::size_t k = 0; k <= hop_len_; ++k) {
    const float m = inverse_mask_[k];
    spectrum_[k] = {spectrum_[k].real() * m, spectrum_[k].imag() * m};
  }
  // RealFft::inverse() requires purely real first and last bins, which the caller's spectrum may
  // not have.
  spectrum_.front().imag(0.0f);
  spectrum_.back().imag(0.0f);
  fft_.inverse(spectrum_, time_);
  const std::size_t n = time_.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Undoes the factor of 2 * hop_len_ that the unnormalised forward and inverse transforms leave
    // together.
    const float scaled = time_[i] * scale_;
    time_[i] = synthesis_window_[i] * scaled;
  }
  // The first half completes the hop begun by the previous frame. It must be copied out before the
  // second half replaces overlap_ as the start of the next hop.
  for (std::size_t i = 0; i < hop_len_; ++i) overlap_[i] = time_[i] + overlap_[i];
  std::ranges::copy(overlap_, output.begin());
  std::copy(time_.begin() + static_cast<std::ptrdiff_t>(n - hop_len_), time_.end(), overlap_.begin());
}

}  // namespace nrv_dsp::stft
