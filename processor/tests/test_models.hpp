#pragma once

// Model handles over files written by the model writer, for the processor's tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "processor/processor.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"

namespace processor::testing {

namespace mw = tools::model_writer;

// A model file at an aligned address and its handle. The handle is released
// here (no ABI function does), before the bytes it borrows.
class TestModel {
 public:
  explicit TestModel(const mw::ModelDescription& description,
                     const mw::WeightSource& weights = mw::WeightSource::placeholder())
      : bytes_(mw::write_aligned(description, weights)) {
    NrvModel* raw = nullptr;
    const NrvErrorCode code = nrv_model_create_from_buffer(&raw, bytes_.data(), bytes_.size());
    EXPECT_EQ(code, NRV_SUCCESS);
    handle_.reset(raw);
  }
  NrvModel* get() const { return handle_.get(); }

 private:
  mw::AlignedBuffer bytes_;
  std::unique_ptr<NrvModel> handle_;
};

// A model at 48 kHz with 481 bins and no network; level 0 keeps the enhanced path off.
inline mw::ModelDescription no_network(std::optional<float> level = std::nullopt,
                                       std::optional<float> speech_gate_blend = std::nullopt) {
  mw::ModelDescription d;
  d.name = "pass-through";
  d.sample_rate = 48000;
  d.num_bins = 481;
  d.delay_hops = 2;
  d.network = mw::NetworkKind::NoNetwork;
  d.default_enhancement_level = level;
  d.speech_gate_blend = speech_gate_blend;
  return d;
}

// The three embedded models with placeholder weights, written once per test binary.
enum class Embedded { WendrelL, TobrinS, TobrinL };
inline const char* name_of(Embedded which) {
  switch (which) {
    case Embedded::WendrelL: return "WendrelL";
    case Embedded::TobrinS: return "TobrinS";
    case Embedded::TobrinL: return "TobrinL";
  }
  return "?";
}
inline const TestModel& embedded(Embedded which) {
  static std::unique_ptr<TestModel> models[3];
  auto& slot = models[static_cast<int>(which)];
  if (!slot) {
    switch (which) {
      case Embedded::WendrelL: slot = std::make_unique<TestModel>(mw::wendrel_l()); break;
      case Embedded::TobrinS: slot = std::make_unique<TestModel>(mw::tobrin_s()); break;
      case Embedded::TobrinL: slot = std::make_unique<TestModel>(mw::tobrin_l()); break;
    }
  }
  return *slot;
}

struct ProcessorDeleter {
  void operator()(NrvProcessor* p) const { nrv_processor_destroy(p); }
};
using ProcessorPtr = std::unique_ptr<NrvProcessor, ProcessorDeleter>;

struct VadDeleter {
  void operator()(NrvVad* v) const { nrv_vad_destroy(v); }
};
using VadPtr = std::unique_ptr<NrvVad, VadDeleter>;

inline ProcessorPtr make_processor(const TestModel& model) {
  NrvProcessor* raw = nullptr;
  EXPECT_EQ(nrv_processor_create(&raw, model.get()), NRV_SUCCESS);
  return ProcessorPtr(raw);
}

inline ProcessorPtr make_initialized(const TestModel& model, std::uint32_t rate, std::uint16_t channels,
                                     std::size_t frames, bool variable = false) {
  ProcessorPtr p = make_processor(model);
  EXPECT_EQ(nrv_processor_initialize(p.get(), rate, channels, frames, variable), NRV_SUCCESS);
  return p;
}

inline VadPtr make_vad(const NrvProcessor* processor) {
  NrvVad* raw = nullptr;
  EXPECT_EQ(nrv_vad_create(&raw, processor), NRV_SUCCESS);
  return VadPtr(raw);
}

inline bool speech(const NrvVad* vad) {
  bool out = false;
  EXPECT_EQ(nrv_vad_is_speech_detected(vad, &out), NRV_SUCCESS);
  return out;
}

}  // namespace processor::testing
