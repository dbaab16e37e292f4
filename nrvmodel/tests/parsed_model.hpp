#pragma once

// A model file at a 64-byte-aligned address and the model decoded in place
// from it, for the tests of the components that run models. The decoded
// model borrows the bytes, so the two live together.

#include <utility>

#include "nrvmodel/deserialization/model_file.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "zubrik/assert.hpp"

namespace nrvmodel::deserialization::testing {

struct ParsedModel {
  // The bytes must hold a valid model file.
  explicit ParsedModel(tools::model_writer::AlignedBuffer file_bytes)
      : bytes(std::move(file_bytes)), file(parse(bytes)) {}

  explicit ParsedModel(const tools::model_writer::ModelDescription& description,
                       const tools::model_writer::WeightSource& weights =
                           tools::model_writer::WeightSource::placeholder())
      : ParsedModel(tools::model_writer::write_aligned(description, weights)) {}

  tools::model_writer::AlignedBuffer bytes;
  ModelFile file;

 private:
  static ModelFile parse(const tools::model_writer::AlignedBuffer& bytes) {
    auto parsed = parse_model_file(bytes.data(), bytes.size());
    NRV_ASSERT(parsed.ok(), "test model does not parse");
    return std::move(parsed.value());
  }
};

}  // namespace nrvmodel::deserialization::testing
