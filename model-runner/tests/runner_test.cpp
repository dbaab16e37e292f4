/*
 * Exercises the model runner from creation to release on models written in memory. Each test turns
 * a description into a parsed model and builds a fresh state over it, then works on the state
 * directly to see history, recurrent states and arenas, or hands it to the operation table and
 * sees only the runner. Processing overwrites the spectrum it is given, so tests that need the
 * input later keep their own copy. The large embedded models are shared between tests, which works
 * because the states refer to them as const.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <vector>

#include "model-runner/runner_state.hpp"
#include "nrvmodel/tests/parsed_model.hpp"
#include "tools/model_writer/model_writer.hpp"

namespace model_runner {
namespace {

namespace mw = tools::model_writer;
using C = std::complex<float>;

using nrvmodel::deserialization::testing::ParsedModel;

// Each embedded model is parsed once; they are large.
const ParsedModel& embedded(int index) {
  static const ParsedModel* models[3] = {};
  // Parsed on first use and never deleted, so the references handed out stay valid for the states
  // built on them. The index must be 0 to 2, in the order of the table below.
  if (models[index] == nullptr) {
    const mw::ModelDescription descriptions[3] = {mw::wendrel_l(), mw::tobrin_s(), mw::tobrin_l()};
    models[index] = new ParsedModel(descriptions[index]);
  }
  return *models[index];
}

// Arena sizes keep their defaults here: the one-byte block test relies on that, and the failed
// allocation test overrides one of them.
mw::ModelDescription no_network() {
  mw::ModelDescription d;
  d.name = "pass-through";
  d.sample_rate = 48000;
  d.num_bins = 481;
  d.delay_hops = 1;
  d.network = mw::NetworkKind::NoNetwork;
  return d;
}

// For models whose creation succeeds, since it takes the result's value. The model must be a named
// object that outlives the state; a temporary would leave the state's reference dangling.
std::unique_ptr<RunnerState> make_state(const ParsedModel& model) {
  return RunnerState::create(model.file).value();
}

// Gives neighbouring bins different values and the two parts opposite signs for a positive base,
// so a mix-up of bins or planes shows. With base 1, bin 2 is (3, -2).
std::vector<C> ramp_spectrum(std::size_t bins, float base) {
  std::vector<C> s(bins);
  for (std::size_t b = 0; b < bins; ++b) s[b] = {base + static_cast<float>(b), -base - 0.5f * static_cast<float>(b)};
  return s;
}

TEST(RunnerState, NoNetworkPassesSpectraThroughBitForBit) {
  const ParsedModel model(no_network());
  ModelRunner runner = into_model_runner(make_state(model));
  std::vector<C> spectrum = ramp_spectrum(481, 0.25f);
  // NaN never compares equal to itself and -0 equals +0, so only the byte comparison at the end
  // can tell that these two values came through unchanged.
  spectrum[7] = {std::numeric_limits<float>::quiet_NaN(), -0.0f};
  std::vector<C> before = spectrum;
  runner.process(spectrum);
  runner.reset();
  runner.process(spectrum);
  EXPECT_EQ(std::memcmp(spectrum.data(), before.data(), spectrum.size() * sizeof(C)), 0);
}

TEST(RunnerState, NoNetworkHasNoHistory) {
  const ParsedModel model(no_network());
  auto state = make_state(model);
  EXPECT_EQ(state->network(), nullptr);
  EXPECT_TRUE(state->history().values().empty());
}

TEST(RunnerState, AccessorsOfTheEmbeddedModels) {
  struct Expected {
    std::uint32_t rate, bins, delay;
    std::optional<float> level;
  };
  // Rows follow the index order of embedded(). The bin counts are n / 2 + 1 for transform lengths
  // n of 320 and 960.
  const Expected expected[3] = {{16000, 161, 2, 0.6f}, {48000, 481, 2, std::nullopt}, {48000, 481, 2, std::nullopt}};
  for (int i = 0; i < 3; ++i) {
    const ParsedModel& model = embedded(i);
    ModelRunner runner = into_model_runner(make_state(model));
    EXPECT_EQ(runner.model_id(), model.file.name);
    EXPECT_EQ(runner.sample_rate(), expected[i].rate) << i;
    EXPECT_EQ(runner.num_bins(), expected[i].bins) << i;
    EXPECT_EQ(runner.delay_hops(), expected[i].delay) << i;
    EXPECT_EQ(runner.default_enhancement_level(), expected[i].level) << i;
    EXPECT_EQ(runner.speech_gate_blend(), std::nullopt) << i;
  }
}

TEST(RunnerState, HistoryHoldsTheLastSpectraOldestFirst) {
  auto state = make_state(embedded(0));
  const std::size_t bins = 161;
  // Three hops into five frames leave the two oldest at their initial zeros, so padding and order
  // are both checked below.
  ASSERT_EQ(state->history().num_frames(), 5u);
  std::vector<std::vector<C>> sent;
  for (int hop = 0; hop < 3; ++hop) {
    sent.push_back(ramp_spectrum(bins, 1.0f + 100.0f * static_cast<float>(hop)));
    std::vector<C> s = sent.back();
    state->process(s);
  }
  for (std::size_t b = 0; b < bins; ++b) {
    const float real[5] = {0, 0, sent[0][b].real(), sent[1][b].real(), sent[2][b].real()};
    const float imag[5] = {0, 0, sent[0][b].imag(), sent[1][b].imag(), sent[2][b].imag()};
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_EQ(state->history().at(0, b, i), real[i]) << "bin " << b << " frame " << i;
      ASSERT_EQ(state->history().at(1, b, i), imag[i]) << "bin " << b << " frame " << i;
    }
  }
}

// The placeholder weights pass the target frame, df_lookahead = 2 hops behind the newest.
TEST(RunnerState, PlaceholderNetworkReturnsTheTargetFrame) {
  auto state = make_state(embedded(0));
  std::vector<std::vector<C>> sent;
  for (int hop = 0; hop < 4; ++hop) {
    sent.push_back(ramp_spectrum(161, 0.5f + static_cast<float>(hop)));
    std::vector<C> s = sent.back();
    state->process(s);
    for (std::size_t b = 0; b < s.size(); ++b) {
      // The targets of hops 0 and 1 lie before the first spectrum, in the zeroed part of the
      // history. Hop 3 returns sent[1].
      const C want = hop < 2 ? C{} : sent[hop - 2][b];
      // The tolerance has a fixed and a relative part: 1e-4 around zero, about 0.016 for a value
      // of 160.
      ASSERT_NEAR(s[b].real(), want.real(), 1e-4f * (1.0f + std::abs(want.real()))) << "hop " << hop << " bin " << b;
      ASSERT_NEAR(s[b].imag(), want.imag(), 1e-4f * (1.0f + std::abs(want.imag()))) << "hop " << hop << " bin " << b;
    }
  }
}

TEST(RunnerState, ResetZeroesHistoryAndStatesInPlace) {
  // Random weights, so that the recurrent states move away from zero.
  const ParsedModel model(mw::tobrin_s(), mw::WeightSource::random(7));
  auto state = make_state(model);
  // These point at the network's own optional slots, so the list fetched once here also shows what
  // later hops and resets do to them.
  auto states = state->network()->recurrent_states();
  for (auto* s : states) EXPECT_FALSE(s->has_value());
  // Before any forward pass, reset leaves the states absent.
  state->reset();
  for (auto* s : states) EXPECT_FALSE(s->has_value());

  for (int hop = 0; hop < 3; ++hop) {
    std::vector<C> s = ramp_spectrum(481, 3.0f);
    state->process(s);
  }
  // The arena use and the data pointers are noted before the reset. If both are the same
  // afterwards, the states were zeroed where they lie and not dropped and allocated again.
  const std::size_t persistent_used = state->arenas().persistent.used();
  float* data[3];
  bool any_nonzero = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(states[i]->has_value());
    data[i] = (*states[i])->data();
    for (std::size_t k = 0; k < (*states[i])->len(); ++k) any_nonzero |= (*states[i])->data()[k] != 0.0f;
  }
  bool history_nonzero = false;
  for (float v : state->history().values()) history_nonzero |= v != 0.0f;
  // Without nonzero values at this point, the zero checks after the reset would pass even if it
  // did nothing.
  ASSERT_TRUE(history_nonzero);
  ASSERT_TRUE(any_nonzero);

  state->reset();
  for (float v : state->history().values()) ASSERT_EQ(v, 0.0f);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(states[i]->has_value());
    EXPECT_EQ((*states[i])->data(), data[i]);
    for (std::size_t k = 0; k < (*states[i])->len(); ++k) ASSERT_EQ((*states[i])->data()[k], 0.0f);
  }
  EXPECT_EQ(state->arenas().persistent.used(), persistent_used);

  // The next hop behaves like the first one after creation.
  auto fresh = make_state(model);
  std::vector<C> a = ramp_spectrum(481, 3.0f);
  std::vector<C> b = a;
  state->process(a);
  fresh->process(b);
  // Weights, input and starting state are the same on both sides, so the outputs must agree to the
  // byte; a tolerance could hide leftovers from the earlier hops.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(C)), 0);
}

TEST(RunnerState, ArenasAreBackToTheirInitialStateBetweenHops) {
  auto state = make_state(embedded(2));
  for (int hop = 0; hop < 2; ++hop) {
    std::vector<C> s = ramp_spectrum(481, 1.0f);
    state->process(s);
    // What a hop takes from these two arenas must be returned by its end, or use would grow with
    // every hop. The persistent arena is left out because recurrent states outlive the hop.
    EXPECT_EQ(state->arenas().stack.used(), 0u);
    EXPECT_EQ(state->arenas().heap.used(), 0u);
  }
}

TEST(RunnerState, ArenaBlockThatCannotBeHadIsAnError) {
  mw::ModelDescription d = no_network();
  d.persistent_arena_bytes = std::uint64_t{1} << 63;  // beyond the largest signed size
  const ParsedModel model(d);
  // Calls create directly because make_state would take the value of a failed result. This failure
  // comes back as an error, whereas the bin mismatch below ends the process.
  const auto state = RunnerState::create(model.file);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), zubrik::arena::ArenaAllocError::TooManyElements);
}

TEST(RunnerState, EmptyArenasGetAOneByteBlock) {
  const ParsedModel model(no_network());
  auto state = make_state(model);
  EXPECT_EQ(state->arenas().block().size, 1u);
}

TEST(RunnerStateDeathTest, BinCountThatDisagreesWithTheFilterbankIsRefusedAtCreation) {
  // TobrinS with its definition's bin count rewritten from 481 to 480 while the
  // filterbank keeps 481 rows: varints 5120, 75712, 90496 and 48000 take 3, 5, 5
  // and 3 bytes, then num_bins is marker 251 and the u16 481.
  mw::ContainerOptions options;
  const std::size_t num_bins_at = 2 + 50 + 4 + 3 + 5 + 5 + 3;
  // The sum above is 72, the offset of the marker, so the low byte of the little-endian u16 is at
  // 73. 481 is 0x01E1, and changing E1 to E0 makes it 0x01E0, which is 480.
  options.overrides.push_back({num_bins_at + 1, 0xE0, true});
  const ParsedModel model(mw::write_aligned(mw::tobrin_s(), mw::WeightSource::placeholder(), options));
  // Shows that the patch hit the bin count and not a neighbouring field before the death check
  // relies on it.
  ASSERT_EQ(model.file.definition.num_bins, 480u);
  EXPECT_DEATH((void)RunnerState::create(model.file), "Model has 480 bins but its ERB filterbank covers 481");
}

TEST(RunnerStateDeathTest, MoreBinsThanTheModelHasAsserts) {
  auto state = make_state(embedded(0));
  // One bin more than the model's 161. The history checks index 805 + 805 + 4 = 1614 against its
  // length of 1610 and asserts before it moves anything.
  std::vector<C> s(162);
  EXPECT_DEATH(state->process(s), "spectrum history index");
}

}  // namespace
}  // namespace model_runner
