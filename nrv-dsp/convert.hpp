#pragma once

// f32 to integer conversion that never wraps: negative values and NaN give 0
// (or the minimum of a signed type), values beyond the range give the maximum.

#include <cmath>
#include <concepts>
#include <limits>

namespace nrv_dsp::convert {

template <std::integral T>
constexpr T saturating_cast(float value) {
  if (std::isnan(value)) return T{0};
  // The minimum is 0 or a power of two and exact in f32; the maximum rounds to
  // itself or up to the next power of two, and nothing at or above that fits.
  constexpr float lowest = static_cast<float>(std::numeric_limits<T>::min());
  constexpr float highest = static_cast<float>(std::numeric_limits<T>::max());
  if (value <= lowest) return std::numeric_limits<T>::min();
  if (value >= highest) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace nrv_dsp::convert
