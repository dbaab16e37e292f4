/*
 * Appends integers, floats and varints to the byte vector, lowest byte first on any host because
 * put_le shifts the value instead of copying its memory.
 */
#include "tools/model_writer/byte_writer.hpp"

#include <bit>

namespace tools::model_writer {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

void ByteWriter::u16_le(std::uint16_t value) { put_le(bytes_, value, 2); }
void ByteWriter::u32_le(std::uint32_t value) { put_le(bytes_, value, 4); }
void ByteWriter::f32_le(float value) { put_le(bytes_, std::bit_cast<std::uint32_t>(value), 4); }

// The first bytes 251, 252 and 253 announce 2, 4 or 8 more, so one byte holds at most 250; 300
// becomes 251, 44, 1. The form comparisons need VarintForm to stay ordered from narrow to wide.
void ByteWriter::varint(std::uint64_t value, VarintForm form) {
  if (form == VarintForm::Shortest && value < 251) {
    u8(static_cast<std::uint8_t>(value));
  } else if (form <= VarintForm::U16 && value <= 0xffff) {
    u8(251);
    put_le(bytes_, value, 2);
  } else if (form <= VarintForm::U32 && value <= 0xffffffff) {
    u8(252);
    put_le(bytes_, value, 4);
  } else {
    u8(253);
    put_le(bytes_, value, 8);
  }
}

}  // namespace tools::model_writer
