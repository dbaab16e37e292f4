#pragma once

// The model runner over a decoded model file: the spectrum history, the
// network with its arenas, or nothing at all for a model without a network.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "model-runner/model_runner.hpp"
#include "model-runner/spectrum_history.hpp"
#include "nrvmodel/deserialization/model_file.hpp"
#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"
#include "zubrik/result.hpp"

namespace model_runner {

class RunnerState {
 public:
  using NetworkKind = nrvmodel::deserialization::ModelNetwork::Kind;

  // Carves the arenas from one block and builds the network the definition
  // names. The model file must outlive the state.
  static zubrik::Result<std::unique_ptr<RunnerState>, zubrik::arena::ArenaAllocError> create(
      const nrvmodel::deserialization::ModelFile& model_file);
  ~RunnerState();
  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;

  // Shifts the spectrum into the history, runs the network and writes the
  // enhanced target frame back; passes the spectrum through without a network.
  void process(std::span<std::complex<float>> spectrum);
  // Zeroes the history and, in place, every recurrent state that exists.
  void reset();

  const nrvmodel::deserialization::ModelFile& model_file() const { return model_file_; }
  const nrvmodel::deserialization::ModelDefinition& definition() const { return model_file_.definition; }
  NetworkKind network_kind() const { return network_kind_; }
  zubrik::custom_layers::EnhancementNet* network() { return network_.get(); }
  const SpectrumHistory& history() const { return history_; }
  zubrik::arena::Arenas& arenas() { return *arenas_; }

 private:
  RunnerState(const nrvmodel::deserialization::ModelFile& model_file, NetworkKind kind,
              std::unique_ptr<zubrik::custom_layers::EnhancementNet> network, SpectrumHistory history,
              std::unique_ptr<zubrik::arena::Arenas> arenas);

  const nrvmodel::deserialization::ModelFile& model_file_;
  NetworkKind network_kind_;
  std::unique_ptr<zubrik::custom_layers::EnhancementNet> network_;
  SpectrumHistory history_;
  std::unique_ptr<zubrik::arena::Arenas> arenas_;
};

// Hands the state to the operation table; the runner releases it.
ModelRunner into_model_runner(std::unique_ptr<RunnerState> state);

}  // namespace model_runner
