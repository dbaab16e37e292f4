// The embedded models with their placeholder weights pass the target frame
// with unit gains, so a band-limited signal comes through close to unchanged,
// delayed by exactly the processor's output delay.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "processor/tests/test_models.hpp"

namespace processor::testing {
namespace {

// Tones from 150 Hz to 3.2 kHz, well inside every model's band at every rate
// used here, faded in over 20 ms so that the onset stays in band too.
float signal_at(std::size_t n, std::uint32_t rate) {
  const float t = static_cast<float>(n) / static_cast<float>(rate);
  const float fade = t < 0.02f ? 0.5f - 0.5f * std::cos(3.14159265f * t / 0.02f) : 1.0f;
  float x = 0.0f;
  const float freqs[] = {150.0f, 440.0f, 1000.0f, 2300.0f, 3200.0f};
  for (std::size_t k = 0; k < 5; ++k) x += 0.08f * std::sin(2.0f * 3.14159265f * freqs[k] * t + static_cast<float>(k));
  return x * fade;
}

struct Case {
  Embedded which;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << name_of(c.which) << '_' << c.rate << "Hz_" << c.channels << "ch_" << c.frames << "frames";
}

class EmbeddedModels : public ::testing::TestWithParam<Case> {};

// Largest |output - input delayed by d| over the stream, channels alike.
float max_error(const std::vector<float>& out, std::uint16_t channels, std::size_t d, std::uint32_t rate) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < out.size() / channels; ++i) {
    const float want = i < d ? 0.0f : signal_at(i - d, rate);
    for (std::size_t c = 0; c < channels; ++c) worst = std::max(worst, std::abs(out[i * channels + c] - want));
  }
  return worst;
}

TEST_P(EmbeddedModels, SignalComesThroughDelayedByOutputDelay) {
  const Case& c = GetParam();
  ProcessorPtr p = make_initialized(embedded(c.which), c.rate, c.channels, c.frames);
  const std::size_t total = c.frames * 40;
  std::vector<float> out(total * c.channels);
  for (std::size_t i = 0; i < total; ++i)
    for (std::size_t ch = 0; ch < c.channels; ++ch) out[i * c.channels + ch] = signal_at(i, c.rate);
  for (std::size_t call = 0; call < 40; ++call) {
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), out.data() + call * c.frames * c.channels, c.channels,
                                                c.frames),
              NRV_SUCCESS);
  }
  const std::size_t d = p->output_delay();
  // Peak 0.4; f32 rounding and the transform's masks leave at most about 3e-5.
  EXPECT_LT(max_error(out, c.channels, d, c.rate), 1e-4f);
  // One sample off is far off.
  EXPECT_GT(max_error(out, c.channels, d + 1, c.rate), 1e-2f);
  EXPECT_GT(max_error(out, c.channels, d - 1, c.rate), 1e-2f);
}

INSTANTIATE_TEST_SUITE_P(All, EmbeddedModels,
                         ::testing::Values(Case{Embedded::WendrelL, 48000, 2, 480},
                                           Case{Embedded::WendrelL, 16000, 3, 160},
                                           Case{Embedded::TobrinS, 48000, 2, 480},
                                           Case{Embedded::TobrinS, 44100, 2, 256},
                                           Case{Embedded::TobrinL, 48000, 4, 480},
                                           Case{Embedded::TobrinL, 32000, 1, 320}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace processor::testing
