// The audio thread's guarantees, through the exported functions with the
// embedded models' trained weights: processing allocates nothing, and finite
// input, however loud, gives finite output.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "plugins-norvane-bind/host_encoding.hpp"
#include "zubrik/tests/support/alloc_counter.hpp"

namespace plugins_norvane_bind {
namespace {

using zubrik::testing::allocations_in;

// model: the wire value (1 WendrelL, 2 TobrinS, 3 TobrinL).
struct Stream {
  int32_t model;
  uint32_t rate;
  uint16_t channels;
};

void PrintTo(const Stream& s, std::ostream* os) {
  *os << "model" << s.model << '_' << s.rate << "Hz_" << s.channels << "ch";
}

enum class Export { Process, ProcessWithVad, ProcessPlanar };

// An Enhancer for 10 ms frames, with every VAD setting given; the argument
// buffers are made ahead, as they are the host's allocations, not the call's.
class Host {
 public:
  explicit Host(const Stream& s)
      : frames_(s.rate / 100), channels_(s.channels), interleaved_(frames_ * channels_), planes_(channels_) {
    CallStatus status{};
    handle_ = bind_plugins_norvane_bind_fn_constructor_enhancer_new(
        host::library_buffer(host::settings_record(s.rate, s.channels, frames_, s.model, 0.05f, 4.0f, 0.0f)),
        &status);
    EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
    for (auto& plane : planes_) plane.resize(frames_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { bind_plugins_norvane_bind_fn_free_enhancer(handle_, nullptr); }

  // The argument that call will take, over this host's samples.
  ByteBuffer argument(Export call) const {
    if (call != Export::ProcessPlanar) {
      return host::library_buffer(host::frame_record(interleaved_.data(), interleaved_.size()));
    }
    std::vector<std::pair<const float*, uint64_t>> list;
    for (const auto& plane : planes_) list.emplace_back(plane.data(), plane.size());
    return host::library_buffer(host::frame_list(list));
  }

  // Takes the argument over; the status code of the call.
  int8_t call(Export call, ByteBuffer argument) const {
    CallStatus status{};
    const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(handle_, &status);
    switch (call) {
      case Export::Process:
        bind_plugins_norvane_bind_fn_method_enhancer_process(reference, argument, &status);
        break;
      case Export::ProcessWithVad:
        (void)bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(reference, argument, &status);
        break;
      case Export::ProcessPlanar:
        bind_plugins_norvane_bind_fn_method_enhancer_process_planar(reference, argument, &status);
        break;
    }
    return status.code;
  }

  // Every channel's samples of the next frame are f(i, c) for sample i of channel c.
  template <typename F>
  void fill(F f) {
    for (size_t i = 0; i < frames_; ++i) {
      for (size_t c = 0; c < channels_; ++c) interleaved_[i * channels_ + c] = planes_[c][i] = f(i, c);
    }
  }

  // The samples that call wrote.
  bool all_finite(Export call) const {
    if (call != Export::ProcessPlanar) {
      for (const float x : interleaved_) {
        if (!std::isfinite(x)) return false;
      }
      return true;
    }
    for (const auto& plane : planes_) {
      for (const float x : plane) {
        if (!std::isfinite(x)) return false;
      }
    }
    return true;
  }

 private:
  size_t frames_;
  size_t channels_;
  uint64_t handle_ = 0;
  std::vector<float> interleaved_;
  std::vector<std::vector<float>> planes_;
};

constexpr Export EXPORTS[] = {Export::Process, Export::ProcessWithVad, Export::ProcessPlanar};

float speech_like(uint64_t n) { return 0.2f * std::sin(0.03f * static_cast<float>(n % 4800)); }

class RealTime : public ::testing::TestWithParam<Stream> {};

TEST_P(RealTime, EveryProcessingExportAllocatesNothing) {
  Host host(GetParam());
  constexpr size_t kRounds = 40;
  std::vector<ByteBuffer> arguments;
  for (size_t round = 0; round < kRounds + 1; ++round) {
    for (const Export call : EXPORTS) arguments.push_back(host.argument(call));
  }
  // The first round may set up what lives as long as the process.
  size_t next = 0;
  size_t failures = 0;
  for (const Export call : EXPORTS) failures += host.call(call, arguments[next++]) != CALL_STATUS_SUCCESS;

  std::vector<size_t> counts;
  for (const Export call : EXPORTS) {
    counts.push_back(allocations_in([&] {
      for (size_t round = 0; round < kRounds; ++round) {
        failures += host.call(call, arguments[next + round * std::size(EXPORTS)]) != CALL_STATUS_SUCCESS;
      }
    }));
    ++next;
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0})) << "process, process_with_vad, process_planar";
}

TEST_P(RealTime, FiniteInputGivesFiniteOutput) {
  Host host(GetParam());
  constexpr float kMax = std::numeric_limits<float>::max();
  const float extremes[] = {1e19f, -1e19f, 1e30f, -1e30f, kMax, -kMax};
  uint64_t n = 0;
  size_t failures = 0;
  size_t frame = 0;
  // Each loud frame is followed by quieter ones, through every export in turn.
  const auto run = [&](auto sample) {
    const Export call = EXPORTS[frame++ % std::size(EXPORTS)];
    host.fill(sample);
    failures += host.call(call, host.argument(call)) != CALL_STATUS_SUCCESS;
    EXPECT_TRUE(host.all_finite(call)) << "frame " << frame;
  };
  for (const float loud : extremes) {
    for (int quiet = 0; quiet < 3; ++quiet) run([&](size_t, size_t) { return speech_like(n++); });
    run([&](size_t, size_t) { return loud; });
    run([&](size_t i, size_t c) { return (i + c) % 2 == 0 ? loud : -loud; });
    for (int quiet = 0; quiet < 6; ++quiet) run([&](size_t, size_t) { return speech_like(n++); });
  }
  EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, RealTime,
                         ::testing::Values(Stream{2, 48000, 1}, Stream{3, 48000, 2}, Stream{1, 16000, 1},
                                           Stream{1, 48000, 2}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace plugins_norvane_bind
