// Each embedded model on held-out mixtures, noise alone and speech opening a
// stream, through the shared library's exported functions in 10 ms frames at
// its native rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/quality/quality.hpp"

namespace q = nrv_quality;

namespace {

// ---- Floors: the one place to change them. -------------------------------
// Every model: the SI-SDR (dB) every clean clip must keep through it, and the
// most level (dB) speech opening a fresh stream may lose on average.
constexpr double kCleanFloorDb = 20.0;
constexpr double kOnsetGoalDb = 1.5;
// Per model: the mean SI-SDR gain (dB) it must reach over the test mixtures
// and the mean level (dB) it must remove from noise alone, each about half of
// what it measures.
struct Floor {
  const char* model;
  double min_gain_db;
  double min_removed_db;
};
constexpr Floor kFloors[] = {
    // measures +5.3 dB, removes 7.9 dB, loses 0.1 dB at the start
    {"WendrelL", 2.6, 3.9},
    // measures +9.2 dB, removes 37.3 dB, loses 0.5 dB at the start
    {"TobrinS", 4.6, 18.5},
    // measures +10.2 dB, removes 47.8 dB, loses 0.3 dB at the start
    {"TobrinL", 5.1, 24.0},
};
// ---------------------------------------------------------------------------

constexpr unsigned kJobs = 2;

std::string set_dir(uint32_t rate, const std::string& kind = "") {
  return std::string(NRV_TEST_DATA_DIR) + "/mixtures/" + (kind.empty() ? "" : kind + "/") + std::to_string(rate);
}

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

// Passes audio through `delay` samples late, times gain(n) at its n-th output sample.
class DelayStream final : public q::Stream {
 public:
  explicit DelayStream(std::size_t delay, std::function<float(std::size_t)> gain = [](std::size_t) { return 1.0f; })
      : line_(delay, 0.0f), gain_(std::move(gain)) {}
  void process(std::span<float> frame) override {
    for (float& v : frame) {
      line_.push_back(v);
      v = line_.front() * gain_(out_++);
      line_.erase(line_.begin());
    }
  }

 private:
  std::vector<float> line_;
  std::function<float(std::size_t)> gain_;
  std::size_t out_ = 0;
};

double mean_of(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// measure(factory, rate, input, latency) for every clip of the model's `kind`
// set at its native rate (speech alone feeds its speech), each value printed.
using ClipMeasure = std::function<double(const q::StreamFactory&, uint32_t, std::span<const float>, std::size_t)>;
std::vector<double> measure_clips(const q::Model& model, const std::string& kind, const ClipMeasure& measure,
                                  const char* unit) {
  const q::MixtureSet set = q::read_set(set_dir(model.native_rate, kind));
  const q::StreamFactory factory = model_factory(model.id);
  const std::size_t latency = q::model_latency(model, set.rate, NRV_MODELS_DIR);
  const std::vector<double> values = q::measure_set(
      set, kJobs, [&](const q::Clip& clip) { return measure(factory, set.rate, clip.noisy, latency); });
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::printf("%s %s %-18s %4.0f dBFS: %6.1f dB %s\n", model.name, kind.c_str(), set.clips[i].label.c_str(),
                set.clips[i].db, values[i], unit);
  }
  EXPECT_FALSE(values.empty()) << kind << " set";
  return values;
}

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
    EXPECT_TRUE(s.finite) << clip.label << " at " << clip.db << " dB: non-finite output";
    EXPECT_GE(s.clean_db, kCleanFloorDb)
        << "clean speech of the " << clip.label << " clip at " << clip.db << " dB";
    gain += s.output_db - s.input_db;
    std::printf("%s %-10s %4.0f dB: mixture %6.2f output %6.2f clean %6.2f\n", model.name, clip.label.c_str(),
                clip.db, s.input_db, s.output_db, s.clean_db);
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

// Noise fed alone, recorded and synthetic, at two levels.
TEST_P(EmbeddedModel, RemovesNoiseAlone) {
  const q::Model& model = GetParam();
  const double removed = -mean_of(measure_clips(model, "noise-alone", q::noise_left_db, "left"));
  std::printf("%s removes %.1f dB of noise alone (floor %.1f dB)\n", model.name, removed,
              floor_of(model.name).min_removed_db);
  EXPECT_GE(removed, floor_of(model.name).min_removed_db) << model.name << " mean level removed from noise alone";
}

// Utterances from their first loud sample into a fresh stream keep their level.
TEST_P(EmbeddedModel, KeepsSpeechThatOpensTheStream) {
  const q::Model& model = GetParam();
  const std::vector<double> loss = measure_clips(model, "onset", q::onset_loss_db, "lost");
  std::printf("%s loses %.3f dB over the first %.1f s (worst %.1f dB; at most %.1f dB)\n", model.name, mean_of(loss),
              q::kOnsetSeconds, *std::max_element(loss.begin(), loss.end()), kOnsetGoalDb);
  EXPECT_LE(mean_of(loss), kOnsetGoalDb) << model.name << " mean loss on speech opening a stream";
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

// The noise and onset measures see what a stream does to level: a stream that
// halves everything leaves noise 6 dB down, one that opens over 0.5 s loses
// about 4.8 dB of the speech it opens on (a mean power gain of 1/3).
TEST(Scoring, NoiseLeftAndOnsetLossFollowTheStreamsGain) {
  constexpr uint32_t kRate = 48000;
  constexpr std::size_t kDelay = 480;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> signal(3 * kRate);
  for (float& v : signal) v = normal(rng);
  const auto ramp = static_cast<double>(q::kOnsetSeconds * kRate);
  struct Case {
    const char* name;
    std::function<float(std::size_t)> gain;
    double noise_left_db, onset_loss_db;
  };
  const Case cases[] = {
      {"unchanged", [](std::size_t) { return 1.0f; }, 0.0, 0.0},
      {"halved", [](std::size_t) { return 0.5f; }, -6.02, 0.0},
      {"opening over 0.5 s",
       [&](std::size_t n) {
         return static_cast<float>(std::min(1.0, static_cast<double>(n > kDelay ? n - kDelay : 0) / ramp));
       },
       0.0, 4.77},
  };
  for (const Case& c : cases) {
    const q::StreamFactory factory = [&](uint32_t) { return std::make_unique<DelayStream>(kDelay, c.gain); };
    EXPECT_NEAR(q::noise_left_db(factory, kRate, signal, kDelay), c.noise_left_db, 0.05) << c.name;
    EXPECT_NEAR(q::onset_loss_db(factory, kRate, signal, kDelay), c.onset_loss_db, 0.1) << c.name;
  }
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
