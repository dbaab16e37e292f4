#pragma once

// The processor's view of its model: a table of operations over an object
// that the runner owns and releases. RunnerState is the one implementation.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace model_runner {

struct ModelRunnerOps {
  std::string_view (*model_id)(const void* self);
  // Overwrites the count values with the enhanced spectrum of the same bins.
  void (*process)(void* self, std::complex<float>* spectrum, std::size_t count);
  void (*reset)(void* self);
  std::uint32_t (*sample_rate)(const void* self);
  std::uint32_t (*num_bins)(const void* self);
  std::uint32_t (*delay_hops)(const void* self);
  std::optional<float> (*default_enhancement_level)(const void* self);
  std::optional<float> (*speech_gate_blend)(const void* self);
  void (*release)(void* self);
};

// Owns one object behind an operation table; move-only, releases on destruction.
class ModelRunner {
 public:
  ModelRunner() = default;
  ModelRunner(void* self, const ModelRunnerOps* ops) : self_(self), ops_(ops) {}
  ModelRunner(ModelRunner&& other) noexcept : self_(other.self_), ops_(other.ops_) {
    other.self_ = nullptr;
    other.ops_ = nullptr;
  }
  ModelRunner& operator=(ModelRunner&& other) noexcept {
    if (this != &other) {
      release();
      self_ = other.self_;
      ops_ = other.ops_;
      other.self_ = nullptr;
      other.ops_ = nullptr;
    }
    return *this;
  }
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;
  ~ModelRunner() { release(); }

  explicit operator bool() const { return self_ != nullptr; }

  std::string_view model_id() const { return ops_->model_id(self_); }
  void process(std::span<std::complex<float>> spectrum) { ops_->process(self_, spectrum.data(), spectrum.size()); }
  void reset() { ops_->reset(self_); }
  std::uint32_t sample_rate() const { return ops_->sample_rate(self_); }
  std::uint32_t num_bins() const { return ops_->num_bins(self_); }
  std::uint32_t delay_hops() const { return ops_->delay_hops(self_); }
  std::optional<float> default_enhancement_level() const { return ops_->default_enhancement_level(self_); }
  std::optional<float> speech_gate_blend() const { return ops_->speech_gate_blend(self_); }

  // The object behind the table, for callers that know its type.
  void* object() const { return self_; }
  const ModelRunnerOps* ops() const { return ops_; }

  void release() {
    if (self_ != nullptr) ops_->release(self_);
    self_ = nullptr;
    ops_ = nullptr;
  }

 private:
  void* self_ = nullptr;
  const ModelRunnerOps* ops_ = nullptr;
};

}  // namespace model_runner
