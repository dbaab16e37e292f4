#pragma once

// Networks with every feature of the embedded ones, small enough to write and
// run quickly: for the network's and the model check's tests and the
// definition fuzzer's seeds.

#include "tools/model_writer/model_writer.hpp"

namespace tools::model_writer {

// 16 kHz, 33 bins; arenas the embedded small model's, so generous here.
inline ModelDescription small_model() {
  ModelDescription m = tobrin_s();
  m.name = "small";
  m.sample_rate = 16000;
  m.num_bins = 33;
  auto& c = m.config;
  c.fft_size = 64;
  c.hop_size = 32;
  c.erb_bands = 8;
  c.df_bins = 6;
  c.conv_channels = 8;
  c.emb_hidden = 16;
  c.linear_groups = 4;
  m.persistent_arena_bytes = recurrent_state_bytes(c);
  return m;
}

// The small model at 8 kHz with 9 bins, one GRU layer each and no lookahead:
// the least a network can be.
inline ModelDescription tiny_model() {
  ModelDescription m = small_model();
  m.name = "tiny";
  m.sample_rate = 8000;
  m.num_bins = 9;
  auto& c = m.config;
  c.fft_size = 16, c.hop_size = 8, c.erb_bands = 4, c.df_bins = 4, c.conv_channels = 4, c.emb_hidden = 8;
  c.df_order = 2, c.df_lookahead = 0, c.conv_lookahead = 0, c.input_conv_kernel = {1, 3}, c.linear_groups = 2;
  c.enc_gru_layers = c.erb_gru_layers = c.df_gru_layers = 1;
  m.persistent_arena_bytes = recurrent_state_bytes(c);
  return m;
}

}  // namespace tools::model_writer
