/*
 * Turns the definition section of a model file into a ModelDefinition by reading its fields one
 * after another from a CountingReader. The order of the statements is the file layout, so swapping
 * two of them misreads what follows. decode_model_definition() opens the tensor decode scope,
 * reads sizes and rates, then a network if the kind has one, then two trailing optional values.
 * The first failing field ends the decode with its error.
 */
#include "nrvmodel/deserialization/definition.hpp"

#include "nrvmodel/deserialization/records.hpp"
#include "zubrik/arena/allocation.hpp"

namespace nrvmodel::deserialization {

using zubrik::custom_layers::KernelSize;
using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::NetworkDefinition;
using zubrik::custom_layers::UpsampleConv;

namespace {

// The two numbers fill KernelSize by position, so their order in the file must match the order of
// its members.
DecodeResult<KernelSize> decode_kernel(CountingReader& reader) {
  std::pair<std::size_t, std::size_t> pair;
  NRVMODEL_TRY(pair, decode_usize_pair(reader));
  return KernelSize{pair.first, pair.second};
}

DecodeResult<NetworkConfig> decode_network_config(CountingReader& reader) {
  NetworkConfig config;
  NRVMODEL_TRY(config.fft_size, decode_usize(reader));
  NRVMODEL_TRY(config.hop_size, decode_usize(reader));
  NRVMODEL_TRY(config.erb_bands, decode_usize(reader));
  NRVMODEL_TRY(config.df_bins, decode_usize(reader));
  NRVMODEL_TRY(config.df_order, decode_usize(reader));
  NRVMODEL_TRY(config.df_lookahead, decode_usize(reader));
  NRVMODEL_TRY(config.conv_lookahead, decode_usize(reader));
  NRVMODEL_TRY(config.input_conv_kernel, decode_kernel(reader));
  NRVMODEL_TRY(config.conv_kernel, decode_kernel(reader));
  NRVMODEL_TRY(config.conv_channels, decode_usize(reader));
  NRVMODEL_TRY(config.separable_convs, decode_bool(reader));
  // Read as a plain integer and checked before the cast, so config.upsample holds 0 or 1. A file
  // value of 2 fails with the range 0 to 1 and found 2.
  std::uint32_t upsample = 0;
  NRVMODEL_TRY(upsample, read_varint_u32(reader));
  if (upsample > 1) {
    return zubrik::fail(DecodeError::UnexpectedVariant{"UpsampleConv", 0, 1, upsample});
  }
  config.upsample = static_cast<UpsampleConv>(upsample);
  NRVMODEL_TRY(config.emb_hidden, decode_usize(reader));
  NRVMODEL_TRY(config.enc_gru_layers, decode_usize(reader));
  NRVMODEL_TRY(config.erb_gru_layers, decode_usize(reader));
  NRVMODEL_TRY(config.df_gru_layers, decode_usize(reader));
  NRVMODEL_TRY(config.linear_groups, decode_usize(reader));
  NRVMODEL_TRY(config.erb_output_activation, decode_activation(reader));
  NRVMODEL_TRY(config.df_output_activation, decode_activation(reader));
  return config;
}

// Present only while the section has bytes left.
DecodeResult<std::optional<float>> decode_trailing_f32(CountingReader& reader,
                                                       std::size_t section_len) {
  // A section that ends here gives an empty optional and no error. With section_len 120 and 120
  // bytes consumed nothing is read; with 119 consumed, decode_optional runs and its failures
  // count.
  if (reader.consumed() >= section_len) return std::optional<float>{};
  return decode_optional<float>(reader, "optional<f32>", decode_f32);
}

}  // namespace

// Needs the tensor decode context that decode_model_definition() sets up, because the tensors
// borrow the data region. That region must therefore outlive the returned network.
DecodeResult<std::unique_ptr<NetworkDefinition>> decode_network_definition(
    CountingReader& reader) {
  auto net = std::make_unique<NetworkDefinition>();
  NRVMODEL_TRY(net->config, decode_network_config(reader));
  NRVMODEL_TRY(net->erb_filterbank, decode_tensor(reader));
  NRVMODEL_TRY(net->erb_conv0, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_conv1, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_conv2, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_conv3, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->df_conv0, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->df_conv1, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->df_embedding, decode_grouped_linear(reader));
  NRVMODEL_TRY(net->enc_gru, decode_squeezed_gru(reader));
  NRVMODEL_TRY(net->erb_gru, decode_squeezed_gru(reader));
  // The decoder stages run from 3 down to 0, with each pathway before its partner. Stages 2 and 1
  // use the pixel shuffle record whatever config.upsample says, so the function called must match
  // the record stored at that place.
  NRVMODEL_TRY(net->erb_pathway3, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_decode3, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_pathway2, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_decode2, decode_conv_norm_act_pixel_shuffle(reader));
  NRVMODEL_TRY(net->erb_pathway1, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_decode1, decode_conv_norm_act_pixel_shuffle(reader));
  NRVMODEL_TRY(net->erb_pathway0, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->erb_mask_output, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->df_gru, decode_squeezed_gru(reader));
  NRVMODEL_TRY(net->df_pathway, decode_conv_norm_act(reader));
  NRVMODEL_TRY(net->df_output, decode_grouped_linear(reader));
  NRVMODEL_TRY(net->erb_inverse, decode_tensor(reader));
  return net;
}

DecodeResult<DecodedModelDefinition> decode_model_definition(const std::uint8_t* definition,
                                                             std::size_t definition_len,
                                                             const std::uint8_t* data,
                                                             std::size_t data_len) {
  // Declared first so that everything decoded below is released before the
  // context is cleared, on every path.
  const zubrik::arena::TensorDecodeScope scope(
      zubrik::arena::DataRegion{reinterpret_cast<const std::byte*>(data), data_len});
  CountingReader reader(definition, definition_len);
  DecodedModelDefinition out;
  ModelDefinition& def = out.definition;
  NRVMODEL_TRY(def.persistent_arena_bytes, decode_usize(reader));
  NRVMODEL_TRY(def.stack_arena_bytes, decode_usize(reader));
  NRVMODEL_TRY(def.heap_arena_bytes, decode_usize(reader));
  NRVMODEL_TRY(def.sample_rate, read_varint_u32(reader));
  NRVMODEL_TRY(def.num_bins, read_varint_u32(reader));
  NRVMODEL_TRY(def.delay_hops, read_varint_u32(reader));
  std::uint32_t kind = 0;
  NRVMODEL_TRY(kind, read_varint_u32(reader));
  // Checked before the cast, so Kind holds only its own enumerators; a stored 3 fails with the
  // range 0 to 2.
  if (kind > 2) return zubrik::fail(DecodeError::UnexpectedVariant{"ModelNetwork", 0, 2, kind});
  def.model.kind = static_cast<ModelNetwork::Kind>(kind);
  // For NoNetwork the network pointer stays null and reading goes straight on to the trailing
  // values. Network1 and Network2 share one record layout.
  if (def.model.kind != ModelNetwork::Kind::NoNetwork) {
    NRVMODEL_TRY(def.model.network, decode_network_definition(reader));
  }
  // The second value can be present only after the first. A section that ends between them keeps
  // the first and leaves speech_gate_blend empty.
  NRVMODEL_TRY(def.default_enhancement_level, decode_trailing_f32(reader, definition_len));
  NRVMODEL_TRY(def.speech_gate_blend, decode_trailing_f32(reader, definition_len));
  // Leftover bytes are no error here; parse_model_file() compares this count with the section
  // length and refuses a shorter one.
  out.consumed = reader.consumed();
  return out;
}

}  // namespace nrvmodel::deserialization
