/*
 * Checks a model file held in memory and decodes its definition. parse_model_file() tests
 * alignment and header bounds, reads the header fields, then compares magic, version and header
 * checksum; total length, definition length and body checksum follow before
 * decode_model_definition() runs. Later steps rely on bounds set by earlier ones, and the order
 * decides which error a file with several defects reports. The resulting ModelFile keeps spans
 * into the caller's buffer, which must outlive it.
 */
#include "nrvmodel/deserialization/model_file.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace nrvmodel::deserialization {
namespace {

using zubrik::fail;
using ParseResult = zubrik::Result<ModelFile, ModelFileError>;

// The inner call yields zlib's starting value. The _z form takes a size_t length, so a large body
// is not cut to 32 bits.
std::uint32_t crc32_of(const std::uint8_t* data, std::size_t len) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, len));
}

// Assembled bytewise, so alignment and host byte order do not matter: 10 01 00 00 in hex gives
// 0x110, or 272.
std::uint32_t load_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Offset of the first byte that starts an invalid sequence, or len when valid.
// Refuses overlong forms, surrogates and values above U+10FFFF.
std::size_t utf8_error_position(const std::uint8_t* text, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    const std::uint8_t lead = text[i];
    std::size_t extra = 0;
    // low and high narrow only the first continuation byte. After 0xe0 or 0xf0 a smaller one would
    // be overlong, after 0xed a larger one would be a surrogate, and after 0xf4 it would pass
    // U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      // Stray continuation bytes, 0xc0, 0xc1 and anything from 0xf5 up cannot start a sequence.
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte; i < len keeps the subtraction
    // from wrapping.
    if (len - i - 1 < extra) return i;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t cont = text[i + k];
      const std::uint8_t lo = k == 1 ? low : 0x80;
      const std::uint8_t hi = k == 1 ? high : 0xbf;
      if (cont < lo || cont > hi) return i;
    }
    i += 1 + extra;
  }
  return len;
}

struct Header {
  std::uint32_t version = 0;
  std::string_view name;
  std::uint64_t body_len = 0;
  std::uint32_t body_crc32 = 0;
  std::uint32_t header_crc32 = 0;
  std::size_t crc_coverage = 0;  // header bytes from the magic covered by header_crc32
};

// The fields after the magic, over header bytes [7, 2 + header_len).
zubrik::Result<Header, DecodeError> read_header_fields(const std::uint8_t* data,
                                                       std::size_t header_len) {
  // header_len counts from byte 2 and includes the 5 magic bytes. The caller has ensured that it
  // is at least 5, or the length would wrap.
  ByteReader reader(data + 7, header_len - 5);
  Header header;
  NRVMODEL_TRY(header.version, read_varint_u32(reader));
  std::uint64_t name_len = 0;
  NRVMODEL_TRY(name_len, read_varint_u64(reader));
  if (name_len > reader.remaining()) {
    return fail(DecodeError::UnexpectedEnd{name_len - reader.remaining()});
  }
  const std::uint8_t* name = nullptr;
  NRVMODEL_TRY(name, reader.take(name_len));
  const std::size_t bad = utf8_error_position(name, name_len);
  if (bad != name_len) return fail(DecodeError::Utf8{bad});
  header.name = std::string_view(reinterpret_cast<const char*>(name), name_len);
  NRVMODEL_TRY(header.body_len, read_varint_u64(reader));
  NRVMODEL_TRY(header.body_crc32, read_varint_u32(reader));
  // Must be the last field read, because the coverage is derived from the reader's position after
  // it. With header_len 40, nothing left over and a 5-byte checksum field, 35 bytes are covered.
  NRVMODEL_TRY(header.header_crc32, read_varint_u32(reader));
  // The coverage ends where the shortest form of header_crc32 would start.
  header.crc_coverage =
      header_len - reader.remaining() - encoded_varint_u32(header.header_crc32).len;
  return header;
}

}  // namespace

ParseResult parse_model_file(const std::uint8_t* data, std::size_t len) {
  if (reinterpret_cast<std::uintptr_t>(data) % MODEL_DATA_ALIGNMENT != 0) {
    return fail(ModelFileError::Misaligned{MODEL_DATA_ALIGNMENT});
  }
  if (len < 2) return fail(DecodeError::UnexpectedEnd{2 - len});
  const std::size_t header_len = static_cast<std::size_t>(data[0]) | std::size_t{data[1]} << 8;
  if (header_len > len - 2) return fail(DecodeError::UnexpectedEnd{header_len - (len - 2)});
  if (header_len < 5) return fail(DecodeError::UnexpectedEnd{5 - header_len});

  // Fields are read before the magic is compared, so a foreign file may fail with a decode error
  // instead of BadMagic.
  auto fields = read_header_fields(data, header_len);
  if (!fields.ok()) return fail(fields.error());
  const Header& header = *fields;

  if (!std::equal(MODEL_FILE_MAGIC.begin(), MODEL_FILE_MAGIC.end(), data + 2)) {
    return fail(ModelFileError::BadMagic{});
  }
  if (header.version != MODEL_FILE_VERSION) {
    return fail(ModelFileError::UnsupportedVersion{MODEL_FILE_VERSION, header.version});
  }
  if (crc32_of(data + 2, header.crc_coverage) != header.header_crc32) {
    return fail(ModelFileError::HeaderChecksumMismatch{});
  }

  const std::size_t body_start = 2 + header_len;
  std::size_t expected_len = 0;
  // body_len is a 64-bit value from the file, so the sum can wrap; it is then reported as the
  // largest size.
  if (__builtin_add_overflow(body_start, header.body_len, &expected_len)) {
    expected_len = std::numeric_limits<std::size_t>::max();
    return fail(ModelFileError::LengthMismatch{expected_len, len});
  }
  // From here on the body is known to fill the buffer exactly, with no missing or extra bytes.
  if (expected_len != len) return fail(ModelFileError::LengthMismatch{expected_len, len});

  const std::size_t body_len = header.body_len;
  if (body_len < 4) return fail(DecodeError::UnexpectedEnd{4 - body_len});
  const std::size_t def_len = load_le32(data + body_start);
  if (def_len > body_len - 4) return fail(DecodeError::UnexpectedEnd{def_len - (body_len - 4)});
  if (crc32_of(data + body_start, body_len) != header.body_crc32) {
    return fail(ModelFileError::BodyChecksumMismatch{});
  }

  const std::size_t def_start = body_start + 4;
  const std::size_t def_end = def_start + def_len;
  // A def_end of 200 leaves 8 over a multiple of 64, so padding is 56 and the data starts at 256.
  // The outer modulo turns 64 into 0 when def_end is already on the boundary. As the buffer itself
  // is aligned, the data region is too.
  const std::size_t padding = (MODEL_DATA_ALIGNMENT - def_end % MODEL_DATA_ALIGNMENT) % MODEL_DATA_ALIGNMENT;
  if (len - def_end < padding) return fail(DecodeError::UnexpectedEnd{padding - (len - def_end)});
  const std::size_t data_start = def_end + padding;

  auto decoded = decode_model_definition(data + def_start, def_len, data + data_start, len - data_start);
  if (!decoded.ok()) return fail(decoded.error());
  if (decoded->consumed < def_len) return fail(DecodeError::Other{TRAILING_DEFINITION_BYTES});

  ModelFile file;
  file.definition = std::move(decoded->definition);
  file.name = std::string(header.name);
  file.body_len = header.body_len;
  file.version = header.version;
  file.body_crc32 = header.body_crc32;
  file.header_crc32 = header.header_crc32;
  std::copy_n(data + 2, file.magic.size(), file.magic.begin());
  // Neither cast loses bits: header_len came from two bytes and def_len from four.
  file.header_len = static_cast<std::uint16_t>(header_len);
  file.def_len = static_cast<std::uint32_t>(def_len);
  file.bytes = std::span<const std::uint8_t>(data, len);
  file.data_region = std::span<const std::uint8_t>(data + data_start, len - data_start);
  return file;
}

}  // namespace nrvmodel::deserialization
