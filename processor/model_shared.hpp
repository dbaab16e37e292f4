#pragma once

// The shared, immutable part of a model handle: the caller's bytes (never
// copied, never freed here) and the model file parsed from them. Processors
// of the model each hold a counted reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nrvmodel/deserialization/model_file.hpp"

namespace processor {

struct ModelShared {
  const std::uint8_t* bytes;
  std::size_t len;
  nrvmodel::deserialization::ModelFile file;
};

}  // namespace processor

struct NrvModel {
  std::shared_ptr<const processor::ModelShared> shared;
  std::string model_id;  // the file's name; holds no NUL byte
};
