#pragma once

// Readers over a byte slice and the primitive encodings of the model format:
// varints, booleans, little-endian f32 and optional values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "nrvmodel/deserialization/errors.hpp"
#include "zubrik/result.hpp"

namespace nrvmodel::deserialization {

template <typename T>
using DecodeResult = zubrik::Result<T, DecodeError>;

// Current position and bytes left; every read checks the bytes left first.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t len) : position_(data), remaining_(len) {}

  std::size_t remaining() const { return remaining_; }
  const std::uint8_t* position() const { return position_; }

  // The next n bytes, or UnexpectedEnd with the shortfall.
  DecodeResult<const std::uint8_t*> take(std::size_t n);

 private:
  const std::uint8_t* position_;
  std::size_t remaining_;
};

// A ByteReader that also counts the bytes consumed (saturating, never wrapping).
class CountingReader {
 public:
  CountingReader(const std::uint8_t* data, std::size_t len) : bytes_(data, len) {}

  std::size_t remaining() const { return bytes_.remaining(); }
  std::size_t consumed() const { return consumed_; }

  DecodeResult<const std::uint8_t*> take(std::size_t n);

 private:
  ByteReader bytes_;
  std::size_t consumed_ = 0;
};

// Varints: 0..250 stand for themselves; 251, 252, 253 announce a u16, u32 or
// u64 little-endian; 253 is refused for a 32-bit field, 254 and 255 always.
DecodeResult<std::uint32_t> read_varint_u32(ByteReader& reader);
DecodeResult<std::uint32_t> read_varint_u32(CountingReader& reader);
DecodeResult<std::uint64_t> read_varint_u64(ByteReader& reader);
DecodeResult<std::uint64_t> read_varint_u64(CountingReader& reader);

// Shortest-form encoding of a 32-bit value: 1, 3 or 5 bytes.
struct EncodedVarint {
  std::array<std::uint8_t, 5> bytes{};
  std::size_t len = 0;
};
EncodedVarint encoded_varint_u32(std::uint32_t value);

// A 64-bit varint as a machine word; two of them in order.
DecodeResult<std::size_t> decode_usize(CountingReader& reader);
DecodeResult<std::pair<std::size_t, std::size_t>> decode_usize_pair(CountingReader& reader);

DecodeResult<std::uint8_t> decode_u8(CountingReader& reader);
// One byte, 0 or 1.
DecodeResult<bool> decode_bool(CountingReader& reader);
// Four bytes, little-endian.
DecodeResult<float> decode_f32(CountingReader& reader);

// Tag byte 0 (absent) or 1 (present, then the value from decode(reader)).
template <typename T, typename Decode>
DecodeResult<std::optional<T>> decode_optional(CountingReader& reader, const char* type_name,
                                               Decode&& decode) {
  auto tag = decode_u8(reader);
  if (!tag.ok()) return zubrik::fail(tag.error());
  if (*tag == 0) return std::optional<T>{};
  if (*tag != 1) {
    return zubrik::fail(DecodeError::UnexpectedVariant{type_name, 0, 1, *tag});
  }
  auto value = decode(reader);
  if (!value.ok()) return zubrik::fail(value.error());
  return std::optional<T>(std::move(value).value());
}

}  // namespace nrvmodel::deserialization

// Inside a function returning a Result with a DecodeError: evaluates expr (a
// DecodeResult), returns its failure, or moves its value into target.
#define NRVMODEL_TRY(target, expr)                                             \
  do {                                                                         \
    auto nrvmodel_try_result_ = (expr);                                        \
    if (!nrvmodel_try_result_.ok()) {                                          \
      return ::zubrik::fail(nrvmodel_try_result_.error());                     \
    }                                                                          \
    target = std::move(nrvmodel_try_result_).value();                          \
  } while (false)
