/*
 * Pairs the scalars that shape the network with the parameter records its layers are built from.
 * NetworkConfig holds sizes and choices, NetworkDefinition adds the tensors. Layers such as
 * GroupedLinear and Conv2d keep pointers into their records, so the definition has to outlive the
 * layers built from it.
 */
#pragma once

// The network part of a model definition: its scalar head and the records of
// every layer in file order. Decoded by the model decoder, read by the builder.

#include <cstddef>
#include <cstdint>

#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/activation.hpp"

namespace zubrik::custom_layers {

enum class UpsampleConv : std::uint8_t { PixelShuffle = 0, Transposed = 1 };

struct KernelSize {
  std::size_t time;
  std::size_t freq;
};

// The zero defaults are placeholders, not usable sizes: GroupedLinear, for one, asserts on a group
// count of 0.
struct NetworkConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t df_order = 0;
  std::size_t df_lookahead = 0;
  std::size_t conv_lookahead = 0;
  KernelSize input_conv_kernel{0, 0};
  KernelSize conv_kernel{0, 0};
  std::size_t conv_channels = 0;
  bool separable_convs = false;
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  std::size_t emb_hidden = 0;
  std::size_t enc_gru_layers = 0;
  std::size_t erb_gru_layers = 0;
  std::size_t df_gru_layers = 0;
  std::size_t linear_groups = 0;
  layers::Activation erb_output_activation = layers::Activation::Sigmoid;
  layers::Activation df_output_activation = layers::Activation::Tanh;
};

// Members are initialised in the order written and destroyed in reverse, from erb_inverse back to
// erb_filterbank, so moving a declaration changes both orders.
struct NetworkDefinition {
  NetworkConfig config;
  tensor::Tensor erb_filterbank;  // [num_bins, erb_bands]
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  GroupedLinearParams df_embedding;
  SqueezedGruParams enc_gru;
  SqueezedGruParams erb_gru;
  Conv2dNormActParams erb_pathway3;
  Conv2dNormActParams erb_decode3;
  Conv2dNormActParams erb_pathway2;
  Conv2dNormActPixelShuffleParams erb_decode2;
  Conv2dNormActParams erb_pathway1;
  Conv2dNormActPixelShuffleParams erb_decode1;
  Conv2dNormActParams erb_pathway0;
  Conv2dNormActParams erb_mask_output;
  SqueezedGruParams df_gru;
  Conv2dNormActParams df_pathway;
  GroupedLinearParams df_output;
  tensor::Tensor erb_inverse;  // [erb_bands, num_bins]
};

}  // namespace zubrik::custom_layers
