/*
 * Expands a compact weights file into float vectors keyed by tensor name. A bounds-checked reader
 * walks the bytes once, front to back: the header first, then each tensor's name, encoding, shape
 * and values. Whatever fails on the way returns an error text, so a caller never sees a partly
 * filled map.
 */
#include "tools/model_writer/compact_weights.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tools::model_writer {

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Comparing with the bytes left avoids a sum that could wrap. A failed take copies nothing and
  // leaves the position where it was.
  bool take(void* out, std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool take(T& out) {
    return take(&out, sizeof out);
  }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x3ffu;
  // Zero and subnormals have no implicit leading one, so the value is mantissa * 2^-24; negating
  // the magnitude keeps a negative zero.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which becomes
  // 127, giving 1.0. An exponent of all ones stays all ones, so infinities and NaN survive.
  const std::uint32_t out = exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13)
                                             : sign | ((exponent + 112) << 23) | (mantissa << 13);
  return std::bit_cast<float>(out);
}

zubrik::Result<TensorValues, std::string> decode_compact_weights(std::span<const std::uint8_t> bytes) {
  // The reader copies file bytes straight into integers and floats, which is right only on a
  // little-endian host.
  static_assert(std::endian::native == std::endian::little);
  Reader in(bytes);
  char magic[4];
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!in.take(magic, 4) || std::memcmp(magic, "NRVW", 4) != 0) return zubrik::fail("not a weights file");
  if (!in.take(version) || version != COMPACT_WEIGHTS_VERSION) return zubrik::fail("unsupported weights version");
  if (!in.take(count)) return zubrik::fail("weights file truncated");
  TensorValues values;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t name_len = 0;
    if (!in.take(name_len)) return zubrik::fail("weights file truncated");
    std::string name(name_len, '\0');
    std::uint8_t encoding = 0;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    if (!in.take(name.data(), name_len) || !in.take(encoding) || !in.take(rows) || !in.take(cols)) {
      return zubrik::fail("weights file truncated");
    }
    const std::uint64_t elements = std::uint64_t{rows} * cols;
    // A 2 by 3 tensor takes 12 bytes as f16, or 2 * 4 + 6 = 14 as int8 rows.
    const std::uint64_t need = encoding == 0 ? 2 * elements : 4 * std::uint64_t{rows} + elements;
    if (encoding > 1) return zubrik::fail("tensor " + name + " has an unknown encoding");
    if (need > in.left()) return zubrik::fail("weights file truncated in tensor " + name);
    std::vector<float> out(elements);
    if (encoding == 0) {
      for (float& v : out) {
        std::uint16_t h = 0;
        in.take(h);
        v = half_to_float(h);
      }
    } else {
      // All the scales precede the first row's values, so they are read together; a scale of 0.5
      // turns q = -3 into -1.5.
      std::vector<float> scales(rows);
      in.take(scales.data(), 4 * std::size_t{rows});
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
          std::int8_t q = 0;
          in.take(q);
          out[std::size_t{r} * cols + c] = scales[r] * static_cast<float>(q);
        }
      }
    }
    // Catches f16 infinities and NaN as well as bad row scales, since even q = 0 times an infinite
    // scale gives NaN.
    for (float v : out) {
      if (!std::isfinite(v)) return zubrik::fail("tensor " + name + " holds a value that is not finite");
    }
    if (!values.emplace(std::move(name), std::move(out)).second) return zubrik::fail("a tensor appears twice");
  }
  if (in.left() != 0) return zubrik::fail("trailing bytes after the last tensor");
  return values;
}

}  // namespace tools::model_writer
