#pragma once

// Fixed values of the model file format, shared by the reader and the writer.

#include <array>
#include <cstddef>
#include <cstdint>

namespace nrvmodel::deserialization {

inline constexpr std::array<std::uint8_t, 5> MODEL_FILE_MAGIC{0xa1, 0xc0, 0x05, 0x71, 0xc5};
inline constexpr std::uint32_t MODEL_FILE_VERSION = 1;
// The file's first byte, and so its data region, must sit on this boundary.
inline constexpr std::size_t MODEL_DATA_ALIGNMENT = 64;

// Varint markers: below VARINT_U16 the marker is the value itself.
inline constexpr std::uint8_t VARINT_U16 = 251;
inline constexpr std::uint8_t VARINT_U32 = 252;
inline constexpr std::uint8_t VARINT_U64 = 253;
inline constexpr std::uint8_t VARINT_U128 = 254;

}  // namespace nrvmodel::deserialization
