/*
 * Carries a test from a model description to a decoded model: a description goes through write(),
 * the resulting bytes in an aligned buffer go through parse(), and expect_config() compares the
 * configuration read back with the one wanted. A decoded model borrows the bytes it was parsed
 * from, so a test must keep the buffer alive for as long as it uses the ModelFile.
 */
#pragma once

// Shared fixtures of the model file tests: small descriptions, aligned
// parsing and a walk over a decoded network's tensors in file order.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "nrvmodel/tests/tensor_walk.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "tools/model_writer/small_models.hpp"

namespace nrvmodel::deserialization::testing {

namespace mw = tools::model_writer;

// The writer's small network with sizes that differ from every embedded
// model's.
inline mw::ModelDescription small_network() {
  mw::ModelDescription m = mw::small_model();
  m.name = "small-test-network";
  m.stack_arena_bytes = 65536;
  m.heap_arena_bytes = 65536;
  // A reference, so the assignments below change the configuration inside m.
  auto& c = m.config;
  c.df_bins = 8;
  c.df_order = 3;
  c.df_lookahead = 1;
  c.conv_lookahead = 1;
  c.input_conv_kernel = {2, 3};
  c.conv_kernel = {1, 3};
  c.enc_gru_layers = 1;
  c.erb_gru_layers = 2;
  c.df_gru_layers = 1;
  c.linear_groups = 2;
  // Has to come after the changes to c, because the size is computed from the configuration; a
  // value taken earlier would describe the unmodified network.
  m.persistent_arena_bytes = mw::recurrent_state_bytes(c);
  // This and the 0.5 below are exact in binary, so they can be compared for equality after a round
  // trip.
  m.default_enhancement_level = 0.25f;
  m.speech_gate_blend = 0.5f;
  return m;
}

// Describes a model without a network. It has no recurrent state to keep between calls, hence the
// persistent arena of 0 bytes.
inline mw::ModelDescription no_network() {
  mw::ModelDescription m;
  m.name = "pass-through";
  m.persistent_arena_bytes = 0;
  m.stack_arena_bytes = 64;
  m.heap_arena_bytes = 64;
  m.sample_rate = 48000;
  m.num_bins = 481;
  m.delay_hops = 0;
  m.network = mw::NetworkKind::NoNetwork;
  return m;
}

inline mw::WrittenModel write(const mw::ModelDescription& model,
                              const mw::ContainerOptions& options = {},
                              const mw::WeightSource& weights = mw::WeightSource::random(7)) {
  auto written = mw::write_model(model, weights, options);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. The
  // conditional reads error() only when the write failed.
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  return std::move(written).value();
}

// Hands the result back unchecked, so the same helper serves tests that expect a parse error.
inline zubrik::Result<ModelFile, ModelFileError> parse(const mw::AlignedBuffer& buffer) {
  return parse_model_file(buffer.data(), buffer.size());
}

// Compares field by field with EXPECT, so one run reports every listed field that differs. A field
// added to NetworkConfig is not compared until it gets a line here.
inline void expect_config(const zubrik::custom_layers::NetworkConfig& got,
                          const zubrik::custom_layers::NetworkConfig& want) {
  EXPECT_EQ(got.fft_size, want.fft_size);
  EXPECT_EQ(got.hop_size, want.hop_size);
  EXPECT_EQ(got.erb_bands, want.erb_bands);
  EXPECT_EQ(got.df_bins, want.df_bins);
  EXPECT_EQ(got.df_order, want.df_order);
  EXPECT_EQ(got.df_lookahead, want.df_lookahead);
  EXPECT_EQ(got.conv_lookahead, want.conv_lookahead);
  EXPECT_EQ(got.input_conv_kernel.time, want.input_conv_kernel.time);
  EXPECT_EQ(got.input_conv_kernel.freq, want.input_conv_kernel.freq);
  EXPECT_EQ(got.conv_kernel.time, want.conv_kernel.time);
  EXPECT_EQ(got.conv_kernel.freq, want.conv_kernel.freq);
  EXPECT_EQ(got.conv_channels, want.conv_channels);
  EXPECT_EQ(got.separable_convs, want.separable_convs);
  EXPECT_EQ(got.upsample, want.upsample);
  EXPECT_EQ(got.emb_hidden, want.emb_hidden);
  EXPECT_EQ(got.enc_gru_layers, want.enc_gru_layers);
  EXPECT_EQ(got.erb_gru_layers, want.erb_gru_layers);
  EXPECT_EQ(got.df_gru_layers, want.df_gru_layers);
  EXPECT_EQ(got.linear_groups, want.linear_groups);
  EXPECT_EQ(got.erb_output_activation, want.erb_output_activation);
  EXPECT_EQ(got.df_output_activation, want.df_output_activation);
}

}  // namespace nrvmodel::deserialization::testing
