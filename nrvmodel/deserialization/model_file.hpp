#pragma once

// The model file container: a self-checking header, then the body (definition
// section, padding to 64 bytes and the f32 data region). parse_model_file
// verifies a file that lies in memory and decodes its definition in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "nrvmodel/deserialization/definition.hpp"
#include "nrvmodel/deserialization/errors.hpp"
#include "nrvmodel/deserialization/format.hpp"
#include "zubrik/result.hpp"

namespace nrvmodel::deserialization {

inline constexpr const char* TRAILING_DEFINITION_BYTES = "Trailing bytes in model definition section";

// A verified model file. Its tensors point into the caller's bytes, which
// must outlive it.
struct ModelFile {
  ModelDefinition definition;
  std::string name;

  // Header values as read.
  std::uint64_t body_len = 0;
  std::uint32_t version = 0;
  std::uint32_t body_crc32 = 0;
  std::uint32_t header_crc32 = 0;
  std::array<std::uint8_t, 5> magic{};
  std::uint16_t header_len = 0;
  std::uint32_t def_len = 0;

  std::span<const std::uint8_t> bytes;        // the whole file, borrowed
  std::span<const std::uint8_t> data_region;  // 64-byte aligned, possibly empty
};

// Checks alignment, lengths, magic, version, header checksum, total length,
// body checksum, then decodes the definition; the first failure is returned
// and nothing decoded is kept. data must not be null; the bytes are only read.
zubrik::Result<ModelFile, ModelFileError> parse_model_file(const std::uint8_t* data, std::size_t len);

}  // namespace nrvmodel::deserialization
