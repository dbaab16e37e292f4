#pragma once

// Whether a decoded model can be run by a processor. A model file comes from
// outside, so one that passes its checksums but disagrees with itself (or
// asks for more than a processor should hold) is refused when the model is
// created, before any of the core's internal invariants could meet it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nrvmodel/deserialization/definition.hpp"

namespace processor {

// Upper bounds on the sizes a model may declare: several times those of the
// embedded models, small enough that no model costs much memory or time per hop.
struct ModelLimits {
  static constexpr std::uint32_t max_sample_rate = 192000;
  static constexpr std::uint32_t max_num_bins = 4097;
  static constexpr double max_hop_seconds = 0.1;
  static constexpr std::uint32_t max_delay_hops = 16;
  static constexpr std::size_t max_arena_bytes = std::size_t{16} << 20;
  static constexpr std::size_t max_fft_size = 8192;
  static constexpr std::size_t max_erb_bands = 256;
  static constexpr std::size_t max_df_order = 16;
  static constexpr std::size_t max_kernel_time = 16;
  static constexpr std::size_t max_kernel_freq = 31;
  static constexpr std::size_t max_conv_channels = 256;
  static constexpr std::size_t max_emb_hidden = 1024;
  // What a network may do per second of audio, in estimated multiply-adds:
  // one and a half times the largest embedded models, so that a 10 ms call
  // stays within a few milliseconds.
  static constexpr double max_work_per_second = 2.5e9;
};

// The first reason this definition cannot be run, or nothing. A model with a
// network is built and run for one hop on silence in scratch arenas, which
// measures the bytes a hop needs in each arena; the definition's arenas
// must hold them. Allocates nothing that outlives the call.
std::optional<std::string> model_refusal(const nrvmodel::deserialization::ModelDefinition& definition);

}  // namespace processor
