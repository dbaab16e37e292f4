/*
 * Builds the descriptions of three preset networks. Each preset sets the name, arena sizes, rate
 * and bin count itself and takes its layer settings from one shared helper, so the presets'
 * configurations differ only in transform size, hop, channels and hidden size. The returned
 * descriptions are plain values that callers may edit further.
 */
#include "tools/model_writer/model_writer.hpp"

namespace tools::model_writer {
namespace {

using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::UpsampleConv;
using zubrik::layers::Activation;

// Only these four sizes vary; a change to any constant below reaches every preset here.
NetworkConfig embedded_config(std::size_t fft, std::size_t hop, std::size_t channels,
                              std::size_t hidden) {
  NetworkConfig c;
  c.fft_size = fft;
  c.hop_size = hop;
  c.erb_bands = 32;
  c.df_bins = 96;
  c.df_order = 5;
  c.df_lookahead = 2;
  c.conv_lookahead = 2;
  c.input_conv_kernel = {3, 3};
  c.conv_kernel = {1, 3};
  c.conv_channels = channels;
  c.separable_convs = true;
  c.upsample = UpsampleConv::PixelShuffle;
  c.emb_hidden = hidden;
  c.enc_gru_layers = 1;
  c.erb_gru_layers = 2;
  c.df_gru_layers = 2;
  c.linear_groups = 8;
  c.erb_output_activation = Activation::Sigmoid;
  c.df_output_activation = Activation::Tanh;
  return c;
}

}  // namespace

ModelDescription wendrel_l() {
  ModelDescription m;
  m.name = "wendrel-large-16khz-speech";
  m.persistent_arena_bytes = 10240;
  m.stack_arena_bytes = 80832;
  m.heap_arena_bytes = 180608;
  m.sample_rate = 16000;
  // One bin per non-negative frequency of the transform: 320 / 2 + 1 = 161.
  m.num_bins = 161;
  m.delay_hops = 2;
  m.network = NetworkKind::Network1;
  m.config = embedded_config(320, 160, 128, 512);
  m.default_enhancement_level = 0.6f;
  return m;
}

ModelDescription tobrin_l() {
  ModelDescription m;
  m.name = "tobrin-large-48khz-speech-v1";
  m.persistent_arena_bytes = 10240;
  m.stack_arena_bytes = 108992;
  m.heap_arena_bytes = 180608;
  m.sample_rate = 48000;
  // 960 / 2 + 1 = 481, so it must change together with the 960 passed below.
  m.num_bins = 481;
  m.delay_hops = 2;
  m.network = NetworkKind::Network2;
  m.config = embedded_config(960, 480, 128, 512);
  return m;
}

ModelDescription tobrin_s() {
  // Rate, bin count, delay and network kind carry over from the large model, so the transform size
  // below must stay 960.
  ModelDescription m = tobrin_l();
  m.name = "tobrin-small-48khz-speech-v1";
  m.persistent_arena_bytes = 5120;
  m.stack_arena_bytes = 75712;
  m.heap_arena_bytes = 90496;
  m.config = embedded_config(960, 480, 64, 256);
  return m;
}

}  // namespace tools::model_writer
