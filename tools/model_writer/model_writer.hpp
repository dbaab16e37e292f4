#pragma once

// Writes model files: the container, the definition section and a data region
// of f32 weights, from a structural description and a weight source.
//
// Layout of what it writes: the tensors lie in the data region in definition
// order, each starting at a multiple of 64 bytes of the region and packed
// otherwise, the last one ending at the end of the file; every tensor is
// contiguous and row-major, its leading stride slots holding the element
// count ([161, 32]: dims 1, 1, 161, 32, strides 5152, 5152, 32, 1). Varints are
// in shortest form except body_len and body_crc32, which use at least the
// 4-byte form (marker 252). header_crc32 is in shortest form, which is the
// 4-byte form whenever the checksum is 65536 or more.
//
// Weight sources (both use real ERB matrices, see erb.hpp):
// - placeholder: every convolution, linear and GRU weight and bias is 0; batch
//   normalisation has scale 1, shift 0, mean 0, variance 1; except
//   erb_mask_output.norm.bias = 20, so the sigmoid mask gives ERB gains of
//   exactly 1.0f, and df_pathway.norm.bias = 1 at channel 2k for the target tap
//   k = df_order - df_lookahead - 1 (the real part of that tap; coefficients
//   are ordered re_0, im_0, re_1, im_1, ...), so the deep filter passes the
//   target frame. Such a model does no harm before trained weights exist.
// - random(seed): reproducible uniform values: convolution and linear weights
//   and biases in +-1/sqrt(fan_in), GRU weights and biases in +-1/sqrt(hidden),
//   normalisation scale in [0.5, 1.5], shift and mean in [-0.1, 0.1], variance
//   in [0.5, 1.5].

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nrvmodel/deserialization/format.hpp"
#include "tools/model_writer/byte_writer.hpp"
#include "tools/model_writer/compact_weights.hpp"
#include "zubrik/custom_layers/network_definition.hpp"
#include "zubrik/result.hpp"

namespace tools::model_writer {

enum class NetworkKind : std::uint32_t { NoNetwork = 0, Network1 = 1, Network2 = 2 };

// Mirrors a model definition: the scalars, the network kind and configuration
// (the tensor shapes follow from it), and the optional values.
struct ModelDescription {
  std::string name;  // any bytes; need not be UTF-8
  std::uint64_t persistent_arena_bytes = 0;
  std::uint64_t stack_arena_bytes = 0;
  std::uint64_t heap_arena_bytes = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t num_bins = 0;
  std::uint32_t delay_hops = 0;
  NetworkKind network = NetworkKind::Network1;
  zubrik::custom_layers::NetworkConfig config;  // ignored for NoNetwork
  bool conv_bias = false;  // give every convolution (and pointwise) a bias
  std::optional<float> default_enhancement_level;
  std::optional<float> speech_gate_blend;
  // How many of the two trailing optional fields are written (an absent value
  // is tag 0); with fewer the section ends early.
  std::size_t trailing_fields = 2;
};

// What the initial values of a tensor mean, for the weight sources.
enum class TensorRole : std::uint8_t {
  ErbFilterbank,
  ErbInverse,
  ConvWeight,
  ConvBias,
  LinearWeight,
  LinearBias,
  GruWeight,
  GruBias,
  NormScale,
  NormShift,
  NormMean,
  NormVariance,
};

struct TensorSpec {
  std::string name;                // e.g. "erb_conv1.pointwise.weight"
  std::vector<std::size_t> shape;  // rank 1 or 2
  TensorRole role;
  std::size_t fan_in;       // for the random source
  std::size_t region_offset;  // byte offset of the first element in the data region
  std::size_t elements;
};

struct WeightSource {
  enum class Kind : std::uint8_t { Placeholder, Random, Trained };
  Kind kind = Kind::Placeholder;
  std::uint64_t seed = 0;
  // Optional: called for every tensor after its values are set, may change them.
  std::function<void(const TensorSpec&, std::span<float>)> adjust;
  // Trained: every tensor but the ERB matrices, by name.
  std::shared_ptr<const TensorValues> trained;

  static WeightSource placeholder() { return {}; }
  static WeightSource random(std::uint64_t seed) { return {Kind::Random, seed, {}, {}}; }
  static WeightSource from_values(TensorValues values) {
    return {Kind::Trained, 0, {}, std::make_shared<const TensorValues>(std::move(values))};
  }
};

struct ByteOverride {
  std::size_t offset;  // from the first byte of the file
  std::uint8_t value;
  // Applied to a body byte before body_crc32 is computed, so the file stays
  // consistent; otherwise applied last, to any byte.
  bool before_checksums = false;
};

// Deliberate deviations, for tests of the reader.
struct ContainerOptions {
  std::array<std::uint8_t, 5> magic = nrvmodel::deserialization::MODEL_FILE_MAGIC;
  std::uint32_t version = nrvmodel::deserialization::MODEL_FILE_VERSION;
  VarintForm body_len_form = VarintForm::U32;
  VarintForm body_crc32_form = VarintForm::U32;
  VarintForm header_crc32_form = VarintForm::Shortest;
  // Replaces the name's last six bytes so that header_crc32 is below this
  // bound: a value below 65536 (or 251) can then be written in a longer form
  // than the shortest.
  std::optional<std::uint32_t> header_crc32_below;
  std::vector<std::uint8_t> extra_header_bytes;  // after header_crc32, not covered by it
  std::vector<std::uint8_t> definition_suffix;   // appended to the definition section
  std::uint8_t padding_byte = 0;
  std::vector<ByteOverride> overrides;
};

// The header's fields, for writing headers by hand.
struct HeaderFields {
  std::array<std::uint8_t, 5> magic = nrvmodel::deserialization::MODEL_FILE_MAGIC;
  std::uint32_t version = nrvmodel::deserialization::MODEL_FILE_VERSION;
  std::string name;
  std::uint64_t body_len = 0;
  std::uint32_t body_crc32 = 0;
  VarintForm body_len_form = VarintForm::U32;
  VarintForm body_crc32_form = VarintForm::U32;
  VarintForm header_crc32_form = VarintForm::Shortest;
  std::optional<std::uint32_t> header_crc32;  // default: the checksum of the covered bytes
  std::vector<std::uint8_t> extra_bytes;       // after header_crc32
};

// The bytes header_crc32 covers: magic through body_crc32.
std::vector<std::uint8_t> covered_header(const HeaderFields& fields);
// header_len (u16 little-endian), then the header.
std::vector<std::uint8_t> encode_header(const HeaderFields& fields);

struct ContainerLayout {
  std::size_t header_len = 0;
  std::size_t def_len = 0;
  std::size_t padding = 0;
  std::size_t data_offset = 0;  // file offset of the data region
};

struct ModelFileBytes {
  std::vector<std::uint8_t> bytes;
  ContainerLayout layout;
};

// Header, def_len, definition, padding and data region, with both checksums.
// The header reserves the widest encodings of body_len, body_crc32 and
// header_crc32 for their forms; room an encoding leaves unused stays as zero
// bytes after header_crc32 (none with the default forms once header_crc32 is
// 65536 or more, which holds for all but one checksum in 65536).
ModelFileBytes assemble_model_file(const std::string& name, std::span<const std::uint8_t> definition,
                                   std::span<const std::uint8_t> data_region,
                                   const ContainerOptions& options = {});

struct EncodedDefinition {
  std::vector<std::uint8_t> bytes;
  std::vector<TensorSpec> tensors;  // in file order
  std::size_t data_region_len = 0;
};

// The definition section of a description, placing its tensors in the data
// region. Fails with a message when the configuration cannot be written.
zubrik::Result<EncodedDefinition, std::string> encode_definition(const ModelDescription& model);

// Fills the data region (data_region_len bytes) for the tensors.
std::vector<std::uint8_t> make_data_region(const ModelDescription& model,
                                           const EncodedDefinition& definition,
                                           const WeightSource& weights);

struct WrittenModel {
  std::vector<std::uint8_t> bytes;
  ContainerLayout layout;
  std::vector<TensorSpec> tensors;  // region_offset + layout.data_offset is the file offset
  std::size_t data_bytes_used = 0;  // sum of the tensors' byte lengths
};

zubrik::Result<WrittenModel, std::string> write_model(const ModelDescription& model,
                                                      const WeightSource& weights,
                                                      const ContainerOptions& options = {});

// The three embedded models.
ModelDescription wendrel_l();
ModelDescription tobrin_l();
ModelDescription tobrin_s();

// Bytes of the recurrent states of the three squeezed GRUs of a configuration,
// each starting on a 64-byte boundary: what its persistent arena needs.
std::uint64_t recurrent_state_bytes(const zubrik::custom_layers::NetworkConfig& config);

// JSON listing the model's scalars, configuration and every tensor (name,
// shape, file offset of its data, element count).
std::string manifest_json(const ModelDescription& model, const WrittenModel& written);

}  // namespace tools::model_writer
