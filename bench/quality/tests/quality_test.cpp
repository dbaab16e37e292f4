// Each embedded model on held-out mixtures, through the shared library's
// exported functions in 10 ms frames at its native rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/quality/quality.hpp"

namespace q = nrv_quality;

namespace {

// ---- Floors: the one place to change them. -------------------------------
// Per model: the mean SI-SDR gain (dB) it must reach over the test mixtures,
// about half of what it measures, and the SI-SDR (dB) every clean clip must
// keep through it (the goal for clean speech, kCleanFloorDb, for every model).
struct Floor {
  const char* model;
  double min_gain_db;
  double min_clean_db;
};
constexpr double kCleanFloorDb = 20.0;
constexpr Floor kFloors[] = {
    {"WendrelL", 2.2, kCleanFloorDb},  // measures +4.5 dB, clean 39.7 dB and up
    {"TobrinS", 4.2, kCleanFloorDb},   // measures +8.4 dB, clean 46.9 dB and up
    {"TobrinL", 4.4, kCleanFloorDb},   // measures +8.8 dB, clean 39.3 dB and up
};
// ---------------------------------------------------------------------------

constexpr unsigned kJobs = 2;

std::string set_dir(uint32_t rate) { return std::string(NRV_TEST_DATA_DIR) + "/mixtures/" + std::to_string(rate); }

const Floor& floor_of(const std::string& model) {
  for (const Floor& f : kFloors) {
    if (model == f.model) return f;
  }
  ADD_FAILURE() << "no floors for " << model;
  static constexpr Floor unreachable{"", INFINITY, INFINITY};
  return unreachable;
}

q::StreamFactory model_factory(int32_t id) {
  return [id](uint32_t rate) { return q::library_stream(id, rate); };
}

// Passes audio through unchanged, `delay` samples late.
class DelayStream final : public q::Stream {
 public:
  explicit DelayStream(std::size_t delay) : line_(delay, 0.0f) {}
  void process(std::span<float> frame) override {
    for (float& v : frame) {
      line_.push_back(v);
      v = line_.front();
      line_.erase(line_.begin());
    }
  }

 private:
  std::vector<float> line_;
};

class EmbeddedModel : public testing::TestWithParam<q::Model> {};

TEST_P(EmbeddedModel, MeetsItsFloorsOnHeldOutMixtures) {
  const q::Model& model = GetParam();
  const q::MixtureSet set = q::read_set(set_dir(model.native_rate));
  const q::StreamFactory factory = model_factory(model.id);
  const std::size_t latency = q::model_latency(model, set.rate, NRV_MODELS_DIR);

  const std::vector<q::ClipScore> scores = q::score_set(set, factory, latency, kJobs);
  double gain = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const q::ClipScore& s = scores[i];
    const q::Clip& clip = set.clips[i];
    EXPECT_TRUE(s.finite) << clip.noise << " at " << clip.snr_db << " dB: non-finite output";
    EXPECT_GE(s.clean_db, floor_of(model.name).min_clean_db) << "clean speech of the " << clip.noise << " clip at " << clip.snr_db
                                         << " dB";
    gain += s.output_db - s.input_db;
    std::printf("%s %-10s %4.0f dB: mixture %6.2f output %6.2f clean %6.2f\n", model.name, clip.noise.c_str(),
                clip.snr_db, s.input_db, s.output_db, s.clean_db);
  }
  gain /= static_cast<double>(scores.size());
  std::printf("%s mean SI-SDR gain %+.2f dB (floor %+.2f dB)\n", model.name, gain, floor_of(model.name).min_gain_db);
  EXPECT_GE(gain, floor_of(model.name).min_gain_db) << model.name << " mean SI-SDR gain";
}

// The fixed delay the scoring aligns by is where clean speech actually comes out.
TEST_P(EmbeddedModel, CleanSpeechComesOutAtTheManifestLatency) {
  const q::Model& model = GetParam();
  const q::MixtureSet set = q::read_set(set_dir(model.native_rate));
  const std::vector<float>& speech = set.clips.front().clean;
  const std::size_t latency = q::model_latency(model, set.rate, NRV_MODELS_DIR);
  const std::vector<float> out = q::run_aligned(model_factory(model.id), set.rate, speech, 0);
  EXPECT_EQ(q::best_lag(out, speech, 2 * latency), latency);
}

TEST_P(EmbeddedModel, DigitalSilenceStaysSilent) {
  const q::Model& model = GetParam();
  EXPECT_EQ(q::silence_peak(model_factory(model.id), model.native_rate, 2.0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Quality, EmbeddedModel, testing::ValuesIn(q::embedded_models().begin(),
                                                                   q::embedded_models().end()),
                         [](const testing::TestParamInfo<q::Model>& info) { return std::string(info.param.name); });

TEST(Scoring, SiSdrIgnoresScaleAndMeasuresAddedNoise) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> reference(48000), noise(48000), scaled(48000), noisy(48000);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    reference[i] = normal(rng);
    noise[i] = normal(rng);
  }
  for (std::size_t i = 0; i < reference.size(); ++i) {
    scaled[i] = -0.25f * reference[i];
    noisy[i] = reference[i] + std::pow(10.0f, -10.0f / 20.0f) * noise[i];
  }
  EXPECT_TRUE(std::isfinite(q::si_sdr(scaled, reference)));
  EXPECT_GT(q::si_sdr(scaled, reference), 100.0);
  EXPECT_NEAR(q::si_sdr(noisy, reference), 10.0, 0.2);
}

// The clean floor has teeth: output a single 10 ms frame out of line fails it.
TEST(Scoring, PassThroughOneFrameLateFailsTheCleanFloor) {
  const q::MixtureSet set = q::read_set(set_dir(48000));
  const q::StreamFactory exact = [](uint32_t) { return std::make_unique<DelayStream>(960); };
  const q::StreamFactory late = [](uint32_t) { return std::make_unique<DelayStream>(960 + 480); };
  for (const q::ClipScore& s : q::score_set(set, exact, 960, kJobs)) EXPECT_GT(s.clean_db, 100.0);
  for (const q::ClipScore& s : q::score_set(set, late, 960, kJobs)) EXPECT_LT(s.clean_db, kCleanFloorDb);
}

}  // namespace
