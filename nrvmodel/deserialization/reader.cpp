/*
 * Decodes the primitive values of the model format from a bounded byte slice. Every read goes
 * through take, which checks the length before the position moves, so running short comes back as
 * a DecodeError. One varint template serves both reader classes, and the 32-bit, 64-bit and
 * machine-word decoders are thin layers over it. Reads are strictly sequential, so callers must
 * ask for fields in the order they are stored.
 */
#include "nrvmodel/deserialization/reader.hpp"

#include <bit>
#include <limits>

#include "nrvmodel/deserialization/format.hpp"

namespace nrvmodel::deserialization {
namespace {

// Works from the last byte down, so bytes[0] ends lowest whatever the host's byte order or the
// address's alignment: 34 12 (hex) gives 0x1234. n must not exceed 8.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// The marker is consumed before the width is known and is not given back on failure. Longer forms
// than needed are accepted: 251, 5, 0 reads as 5.
template <typename Reader>
DecodeResult<std::uint64_t> read_varint(Reader& reader, IntegerWidth field) {
  const std::uint8_t* marker = nullptr;
  NRVMODEL_TRY(marker, reader.take(1));
  std::size_t width = 0;
  switch (*marker) {
    case VARINT_U16:
      width = 2;
      break;
    case VARINT_U32:
      width = 4;
      break;
    case VARINT_U64:
      if (field == IntegerWidth::U32) {
        return zubrik::fail(DecodeError::InvalidIntegerType{field, IntegerWidth::U64});
      }
      width = 8;
      break;
    case VARINT_U128:
      return zubrik::fail(DecodeError::InvalidIntegerType{field, IntegerWidth::U128});
    // Needs its own case, or the default would return 255 as a plain value.
    case VARINT_U128 + 1:
      return zubrik::fail(DecodeError::InvalidIntegerType{field, IntegerWidth::Reserved});
    default:
      return std::uint64_t{*marker};
  }
  const std::uint8_t* bytes = nullptr;
  NRVMODEL_TRY(bytes, reader.take(width));
  return load_le(bytes, width);
}

template <typename Reader>
DecodeResult<std::uint32_t> read_u32(Reader& reader) {
  std::uint64_t value = 0;
  NRVMODEL_TRY(value, read_varint(reader, IntegerWidth::U32));
  // Loses nothing: read_varint refuses the 8-byte form for this width.
  return static_cast<std::uint32_t>(value);
}

}  // namespace

DecodeResult<const std::uint8_t*> ByteReader::take(std::size_t n) {
  // Comparing against the bytes left avoids forming an out-of-range pointer for a huge n. A
  // refusal leaves the reader unmoved; asking for 10 with 4 left reports 6.
  if (n > remaining_) return zubrik::fail(DecodeError::UnexpectedEnd{n - remaining_});
  const std::uint8_t* start = position_;
  position_ += n;
  remaining_ -= n;
  return start;
}

DecodeResult<const std::uint8_t*> CountingReader::take(std::size_t n) {
  auto bytes = bytes_.take(n);
  if (bytes.ok()) {
    consumed_ = n > std::numeric_limits<std::size_t>::max() - consumed_
                    ? std::numeric_limits<std::size_t>::max()
                    : consumed_ + n;
  }
  return bytes;
}

DecodeResult<std::uint32_t> read_varint_u32(ByteReader& reader) { return read_u32(reader); }
DecodeResult<std::uint32_t> read_varint_u32(CountingReader& reader) { return read_u32(reader); }
DecodeResult<std::uint64_t> read_varint_u64(ByteReader& reader) {
  return read_varint(reader, IntegerWidth::U64);
}
DecodeResult<std::uint64_t> read_varint_u64(CountingReader& reader) {
  return read_varint(reader, IntegerWidth::U64);
}

EncodedVarint encoded_varint_u32(std::uint32_t value) {
  EncodedVarint out;
  std::size_t width = 0;
  // Values from the first marker up need a payload, since one byte would read as a marker. 300
  // becomes 251, 44, 1.
  if (value < VARINT_U16) {
    out.bytes[0] = static_cast<std::uint8_t>(value);
    out.len = 1;
    return out;
  }
  if (value <= 0xffff) {
    out.bytes[0] = VARINT_U16;
    width = 2;
  } else {
    out.bytes[0] = VARINT_U32;
    width = 4;
  }
  for (std::size_t i = 0; i < width; ++i) out.bytes[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  out.len = 1 + width;
  return out;
}

DecodeResult<std::size_t> decode_usize(CountingReader& reader) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return read_varint_u64(reader);
}

DecodeResult<std::pair<std::size_t, std::size_t>> decode_usize_pair(CountingReader& reader) {
  std::pair<std::size_t, std::size_t> pair;
  NRVMODEL_TRY(pair.first, decode_usize(reader));
  NRVMODEL_TRY(pair.second, decode_usize(reader));
  return pair;
}

DecodeResult<std::uint8_t> decode_u8(CountingReader& reader) {
  const std::uint8_t* byte = nullptr;
  NRVMODEL_TRY(byte, reader.take(1));
  return *byte;
}

DecodeResult<bool> decode_bool(CountingReader& reader) {
  std::uint8_t byte = 0;
  NRVMODEL_TRY(byte, decode_u8(reader));
  if (byte > 1) return zubrik::fail(DecodeError::InvalidBooleanValue{byte});
  return byte == 1;
}

DecodeResult<float> decode_f32(CountingReader& reader) {
  const std::uint8_t* bytes = nullptr;
  NRVMODEL_TRY(bytes, reader.take(4));
  // Reinterprets the bits without converting the number: 00 00 80 3f (hex) gives 1.0.
  return std::bit_cast<float>(static_cast<std::uint32_t>(load_le(bytes, 4)));
}

}  // namespace nrvmodel::deserialization
