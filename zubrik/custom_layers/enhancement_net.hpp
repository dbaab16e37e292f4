#pragma once

// The fixed enhancement network: an encoder over ERB and complex features, an
// ERB-gain decoder and a deep-filter decoder. Topology is fixed here; sizes
// come from the model's configuration.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/network_definition.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

// [start, end) over the history frames, oldest first.
struct FrameRange {
  std::size_t start;
  std::size_t end;
};

// The history frames fed to both feature paths: the last kt_in frames up to
// conv_lookahead frames past the target frame.
FrameRange input_frame_range(const NetworkConfig& config);
// The one frame that is enhanced and returned, df_lookahead frames before the newest.
FrameRange target_frame_range(const NetworkConfig& config);
// 2 * hop / fft^2 in f32: applied to the history before the network and divided out of its output.
float spectrum_scale(const NetworkConfig& config);

// The first reason, in build order, why no network can be built from this
// definition or run once built; nothing when it can. The builder asserts the
// same requirements, so a definition that passes here never reaches them.
std::optional<std::string> network_refusal(const NetworkConfig& config, const NetworkDefinition& definition);

class EnhancementNet {
 public:
  // Builds every layer from the definition's records; the definition must
  // outlive the network (layers keep references into it).
  EnhancementNet(NetworkConfig config, const NetworkDefinition& definition);
  ~EnhancementNet();
  EnhancementNet(const EnhancementNet&) = delete;
  EnhancementNet& operator=(const EnhancementNet&) = delete;

  // One hop: input [1, 2, num_bins, df_order] (consumed), output [1, 2, num_bins, 1] in the heap arena.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input);

  // The recurrent states of enc_gru, erb_gru and df_gru, in that order; each
  // absent until the first forward pass.
  std::array<tensor::OptionalTensor*, 3> recurrent_states();

  const NetworkConfig& config() const;

 private:
  struct Layers;
  std::unique_ptr<Layers> layers_;
};

}  // namespace zubrik::custom_layers
