#pragma once

// The definition section of a model file: arena sizes, rates, the network
// kind with its configuration and records, and two optional values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "nrvmodel/deserialization/reader.hpp"
#include "zubrik/custom_layers/network_definition.hpp"

namespace nrvmodel::deserialization {

struct ModelNetwork {
  enum class Kind : std::uint32_t { NoNetwork = 0, Network1 = 1, Network2 = 2 };
  Kind kind = Kind::NoNetwork;
  // Present for Network1 and Network2; its tensors borrow the model's data region.
  std::unique_ptr<zubrik::custom_layers::NetworkDefinition> network;
};

struct ModelDefinition {
  std::size_t persistent_arena_bytes = 0;
  std::size_t stack_arena_bytes = 0;
  std::size_t heap_arena_bytes = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t num_bins = 0;
  std::uint32_t delay_hops = 0;
  ModelNetwork model;
  std::optional<float> default_enhancement_level;
  std::optional<float> speech_gate_blend;
};

struct DecodedModelDefinition {
  ModelDefinition definition;
  std::size_t consumed = 0;  // bytes of the section that the decode read
};

// Decodes the section [definition, definition + definition_len) while the
// data region is the calling thread's tensor decode context; the context is
// cleared again on every path. Asserts "tensor decode context already in use"
// when called while a decode is under way on this thread.
DecodeResult<DecodedModelDefinition> decode_model_definition(const std::uint8_t* definition,
                                                             std::size_t definition_len,
                                                             const std::uint8_t* data,
                                                             std::size_t data_len);

// The NetworkConfig, then the 22 records in file order.
DecodeResult<std::unique_ptr<zubrik::custom_layers::NetworkDefinition>> decode_network_definition(
    CountingReader& reader);

}  // namespace nrvmodel::deserialization
