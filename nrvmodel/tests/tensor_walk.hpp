/*
 * Flattens a decoded NetworkDefinition into a vector of tensor pointers in one fixed order. Small
 * lambdas, one per kind of layer, append to a shared output vector and call one another for nested
 * layers; the body then applies them to the network's members in sequence. Absent optional tensors
 * and layers add no entry, so a tensor's index depends on which optional parts the network has.
 * The pointers refer into the network passed in and stay usable only while it lives unchanged.
 */
#pragma once

// The tensors of a decoded network in file order, for tests and the fuzzer.

#include <vector>

#include "zubrik/custom_layers/network_definition.hpp"

namespace nrvmodel::deserialization::testing {

// Every tensor of a decoded network, in file order.
inline std::vector<const zubrik::tensor::Tensor*> tensors_in_file_order(
    const zubrik::custom_layers::NetworkDefinition& net) {
  using namespace zubrik;
  std::vector<const tensor::Tensor*> out;
  const auto optional = [&](const tensor::OptionalTensor& t) {
    if (t) out.push_back(&*t);
  };
  const auto conv = [&](const layers::Conv2dParams& p) {
    out.push_back(&p.weight);
    optional(p.bias);
  };
  const auto norm = [&](const layers::BatchNorm2dParams& p) {
    for (const auto* t : {&p.weight, &p.bias, &p.running_mean, &p.running_var}) out.push_back(t);
  };
  const auto cna = [&](const custom_layers::Conv2dNormActParams& p) {
    conv(p.conv);
    if (p.pointwise) conv(*p.pointwise);
    if (p.norm) norm(*p.norm);
  };
  const auto shuffle = [&](const custom_layers::Conv2dNormActPixelShuffleParams& p) {
    // The norm is mandatory here, unlike in cna, so a shuffle layer adds at least five entries:
    // one conv weight and four norm tensors.
    conv(p.conv);
    if (p.pointwise) conv(*p.pointwise);
    norm(p.norm);
  };
  const auto grouped = [&](const custom_layers::GroupedLinearParams& p) {
    for (const auto& slot : p.layers) {
      // An empty slot leaves no placeholder: three slots with the middle one empty and no biases
      // give two entries.
      if (!slot) continue;
      out.push_back(&slot->weight);
      optional(slot->bias);
    }
  };
  const auto gru = [&](const custom_layers::SqueezedGruParams& p) {
    grouped(p.input);
    for (const auto& layer : p.gru.layers) {
      if (!layer) continue;
      out.push_back(&layer->weight_ih);
      out.push_back(&layer->weight_hh);
      optional(layer->bias_ih);
      optional(layer->bias_hh);
    }
    if (p.output) grouped(*p.output);
  };
  out.push_back(&net.erb_filterbank);
  for (const auto* p : {&net.erb_conv0, &net.erb_conv1, &net.erb_conv2, &net.erb_conv3, &net.df_conv0,
                        &net.df_conv1}) {
    cna(*p);
  }
  grouped(net.df_embedding);
  gru(net.enc_gru);
  gru(net.erb_gru);
  cna(net.erb_pathway3);
  cna(net.erb_decode3);
  cna(net.erb_pathway2);
  shuffle(net.erb_decode2);
  cna(net.erb_pathway1);
  shuffle(net.erb_decode1);
  cna(net.erb_pathway0);
  cna(net.erb_mask_output);
  gru(net.df_gru);
  cna(net.df_pathway);
  grouped(net.df_output);
  out.push_back(&net.erb_inverse);
  return out;
}

}  // namespace nrvmodel::deserialization::testing
