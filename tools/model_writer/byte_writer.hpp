#pragma once

// Appends the model format's primitive encodings to a byte vector.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tools::model_writer {

// The narrowest varint form to use; a value that does not fit takes the next
// wider form. Shortest writes values below 251 as one byte.
enum class VarintForm : std::uint8_t { Shortest, U16, U32, U64 };

class ByteWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16_le(std::uint16_t value);
  void u32_le(std::uint32_t value);
  void f32_le(float value);
  void varint(std::uint64_t value, VarintForm form = VarintForm::Shortest);
  void boolean(bool value) { u8(value ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& data() { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tools::model_writer
