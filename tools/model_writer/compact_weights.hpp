#pragma once

// Trained weights as kept in the repository: every tensor but the fixed ERB
// matrices, each as f16 or as int8 rows with one f32 scale per row. The model
// writer expands them to the f32 model files at build time.
//
// Layout, little-endian: "NRVW", u32 version (1), u32 tensor count; per
// tensor: u16 name length, name, u8 encoding (0 f16, 1 int8 rows), u32 rows,
// u32 columns, then rows*columns f16 values, or rows f32 scales followed by
// rows*columns int8 values (value = scale * q).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zubrik/result.hpp"

namespace tools::model_writer {

using TensorValues = std::map<std::string, std::vector<float>>;

inline constexpr std::uint32_t COMPACT_WEIGHTS_VERSION = 1;

zubrik::Result<TensorValues, std::string> decode_compact_weights(std::span<const std::uint8_t> bytes);

// f16 bits to f32, for every value including subnormals, infinities and NaN.
float half_to_float(std::uint16_t bits);

}  // namespace tools::model_writer
