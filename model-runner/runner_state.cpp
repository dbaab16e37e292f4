/*
 * Builds and runs one model instance, and exposes it through the operation table that ModelRunner
 * calls. Creation reserves the arenas first, then builds the network and its spectrum history if
 * the definition names a network. Each hop goes into the history, through the network and back
 * over the caller's spectrum, so hops must arrive in stream order. Recurrent states and history
 * carry over from hop to hop until a reset.
 */
#include "model-runner/runner_state.hpp"

#include <algorithm>
#include <utility>

#include "zubrik/assert.hpp"

namespace model_runner {

using nrvmodel::deserialization::ModelFile;
using zubrik::arena::ArenaAllocError;
using zubrik::arena::Arenas;
using zubrik::custom_layers::EnhancementNet;
using zubrik::tensor::Tensor;

zubrik::Result<std::unique_ptr<RunnerState>, ArenaAllocError> RunnerState::create(const ModelFile& model_file) {
  const auto& def = model_file.definition;
  auto arenas = Arenas::create(def.persistent_arena_bytes, def.stack_arena_bytes, def.heap_arena_bytes);
  if (!arenas.ok()) return zubrik::fail(arenas.error());

  // Both stay empty for a model of kind NoNetwork, and process then leaves the spectrum as it
  // came.
  std::unique_ptr<EnhancementNet> network;
  SpectrumHistory history;
  if (def.model.kind != NetworkKind::NoNetwork) {
    const auto& network_definition = *def.model.network;
    // The history is sized by the definition's bin count, the network by its
    // filterbank: a model whose two disagree would fail at its first hop.
    NRV_ASSERT(network_definition.erb_filterbank.rank() >= 1 &&
                   network_definition.erb_filterbank.dim(0) == def.num_bins,
               "Model has %u bins but its ERB filterbank covers %zu", def.num_bins,
               network_definition.erb_filterbank.rank() >= 1 ? network_definition.erb_filterbank.dim(0) : 0);
    network = std::make_unique<EnhancementNet>(network_definition.config, network_definition);
    history = SpectrumHistory(def.num_bins, network_definition.config.df_order);
  }
  return std::unique_ptr<RunnerState>(new RunnerState(model_file, def.model.kind, std::move(network),
                                                      std::move(history), std::move(arenas).value()));
}

RunnerState::RunnerState(const ModelFile& model_file, NetworkKind kind, std::unique_ptr<EnhancementNet> network,
                         SpectrumHistory history, std::unique_ptr<Arenas> arenas)
    : model_file_(model_file),
      network_kind_(kind),
      network_(std::move(network)),
      history_(std::move(history)),
      arenas_(std::move(arenas)) {}

RunnerState::~RunnerState() {
  // The recurrent states live in the persistent arena, so the network goes
  // before the arenas it points into.
  if (network_) {
    for (auto* state : network_->recurrent_states()) state->reset();
    network_.reset();
  }
  arenas_.reset();
}

void RunnerState::process(std::span<std::complex<float>> spectrum) {
  if (!network_) return;
  history_.push(spectrum);
  Tensor out = network_->forward(*arenas_, history_.view());
  // Real and imaginary parts lie in separate planes of the output, so they are gathered by stride.
  // With a plane stride of 481 and a bin stride of 1, bin 3 is read from values 3 and 484.
  const std::size_t plane_stride = out.stride(1);
  const std::size_t bin_stride = out.stride(2);
  const float* values = out.data();
  for (std::size_t k = 0; k < spectrum.size(); ++k) {
    const std::size_t re = k * bin_stride;
    const std::size_t im = plane_stride + k * bin_stride;
    NRV_ASSERT(im < out.len() && re < out.len(), "network output index %zu out of range for length %zu",
               std::max(re, im), out.len());
    spectrum[k] = {values[re], values[im]};
  }
  // Released only after the last read, since values points into this tensor.
  out.release();
}

void RunnerState::reset() {
  history_.clear();
  if (!network_) return;
  for (auto* state : network_->recurrent_states()) {
    // A state that holds no tensor yet is skipped. The others are zeroed in place and keep their
    // tensors, unlike in the destructor, which drops them.
    if (state->has_value()) {
      Tensor& t = **state;
      std::fill_n(t.data(), t.len(), 0.0f);
    }
  }
}

namespace {

RunnerState& self(void* p) { return *static_cast<RunnerState*>(p); }
const RunnerState& self(const void* p) { return *static_cast<const RunnerState*>(p); }

// Entries are matched to the ModelRunnerOps fields by position. Neighbours such as sample_rate,
// num_bins and delay_hops share a signature, so swapping two would still compile and return the
// wrong value.
const ModelRunnerOps RUNNER_STATE_OPS{
    [](const void* p) -> std::string_view { return self(p).model_file().name; },
    [](void* p, std::complex<float>* spectrum, std::size_t count) { self(p).process({spectrum, count}); },
    [](void* p) { self(p).reset(); },
    [](const void* p) { return self(p).definition().sample_rate; },
    [](const void* p) { return self(p).definition().num_bins; },
    [](const void* p) { return self(p).definition().delay_hops; },
    [](const void* p) { return self(p).definition().default_enhancement_level; },
    [](const void* p) { return self(p).definition().speech_gate_blend; },
    [](void* p) { delete static_cast<RunnerState*>(p); },
};

}  // namespace

// Ownership passes to the ModelRunner, which deletes the state through the table's last entry. A
// null state gives a runner that tests false.
ModelRunner into_model_runner(std::unique_ptr<RunnerState> state) {
  return ModelRunner(state.release(), &RUNNER_STATE_OPS);
}

}  // namespace model_runner
