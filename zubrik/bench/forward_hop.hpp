#pragma once

// One forward pass of a model file's enhancement network per call, fed a
// spectrum history that moves one frame per hop, as the runner's does.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::bench {

class ForwardHop {
 public:
  // Empty when the file has no network or its arenas cannot be had.
  static std::optional<ForwardHop> create(const nrvmodel::deserialization::ModelFile& file) {
    const auto& d = file.definition;
    if (!d.model.network) return std::nullopt;
    auto arenas = arena::Arenas::create(d.persistent_arena_bytes, d.stack_arena_bytes, d.heap_arena_bytes);
    if (!arenas.ok()) return std::nullopt;
    return ForwardHop(d, std::move(arenas).value());
  }

  void run() {
    // Every row moves one frame towards the past in one move, as the runner's history does.
    const std::size_t frames = net_->config().df_order;
    std::memmove(history_.data(), history_.data() + 1, (history_.size() - 1) * sizeof(float));
    for (std::size_t row = 0; row < 2 * bins_; ++row) {
      seed_ = seed_ * 1664525u + 1013904223u;
      history_[row * frames + frames - 1] = static_cast<float>(static_cast<std::int32_t>(seed_)) * 1e-8f;
    }
    tensor::Tensor out =
        net_->forward(*arenas_, tensor::Tensor::borrowed(history_.data(), history_.size(), {1, 2, bins_, frames}));
    benchmark::DoNotOptimize(out.data());
    out.release();
  }

 private:
  ForwardHop(const nrvmodel::deserialization::ModelDefinition& d, std::unique_ptr<arena::Arenas> arenas)
      : arenas_(std::move(arenas)),
        net_(std::make_unique<custom_layers::EnhancementNet>(d.model.network->config, *d.model.network)),
        bins_(d.num_bins),
        history_(2 * bins_ * d.model.network->config.df_order) {}

  std::unique_ptr<arena::Arenas> arenas_;
  std::unique_ptr<custom_layers::EnhancementNet> net_;
  std::size_t bins_;
  std::vector<float> history_;
  std::uint32_t seed_ = 1;
};

}  // namespace zubrik::bench
