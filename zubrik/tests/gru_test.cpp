/*
 * Tests the recurrent layers from the inside out: one gate step, stacked layers over a sequence,
 * then the squeezed network with grouped projections around them. Expected values come from stored
 * reference vectors, from the gate formulas written out in the tests, or from running the same
 * layers in two ways. The hidden state is what links calls: Gru takes it as an argument and
 * returns it for the caller to pass on, while SqueezedGru keeps it in persistent arena memory from
 * its first forward. Results on one SqueezedGru therefore depend on the calls before, and tests
 * that need a clean start build a new layer or zero the state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zubrik/custom_layers/squeezed_gru.hpp"
#include "zubrik/layers/gru.hpp"
#include "zubrik/tests/recurrent_test_support.hpp"

namespace zubrik::test {
namespace {

using custom_layers::GroupedLinearParams;
using custom_layers::SqueezedGru;
using custom_layers::SqueezedGruConfig;
using custom_layers::SqueezedGruParams;
using layers::Gru;
using layers::GruLayer;
using layers::GruLayerParams;
using tensor::SLICE_END;
using tensor::SliceRange;

using Shape = std::vector<std::size_t>;

// Used in a check for exact equality as well as in tolerant ones, so rearranging the expression
// could change the rounding and fail that check.
float sigmoid(float x) { return 1.0f / (expf(-x) + 1.0f); }

// The three gates lie side by side in the columns, in the order reset, update, candidate, and each
// row belongs to one input. With 2 inputs and 3 units, weight_ih is [2, 9]: columns 0 to 2 are
// reset, 3 to 5 update, 6 to 8 candidate. The seeds go up by one from tensor to tensor so that
// mixing up two of them changes the result.
GruLayerParams ramp_layer(std::size_t input_size, std::size_t hidden, float seed) {
  GruLayerParams p;
  p.weight_ih = owned_from({input_size, 3 * hidden}, ramp(input_size * 3 * hidden, seed, 0.5f));
  p.weight_hh = owned_from({hidden, 3 * hidden}, ramp(hidden * 3 * hidden, seed + 1.0f, 0.5f));
  p.bias_ih = owned_from({3 * hidden}, ramp(3 * hidden, seed + 2.0f, 0.3f));
  p.bias_hh = owned_from({3 * hidden}, ramp(3 * hidden, seed + 3.0f, 0.3f));
  return p;
}

// Two layers: 5 inputs, 7 units.
layers::GruParams two_ramp_layers() {
  layers::GruParams p;
  p.num_layers = 2;
  p.layers[0] = ramp_layer(5, 7, 0.0f);
  // Layer 1 reads the 7 units of layer 0, hence its input width. Seed 4 follows the seeds 0 to 3
  // that layer 0 uses up.
  p.layers[1] = ramp_layer(7, 7, 4.0f);
  return p;
}

// The grouped input projection widens or narrows to the hidden size, so the GRU layers are hidden
// to hidden. An output of 0 leaves the output record empty.
SqueezedGruParams ramp_squeezed(std::size_t input, std::size_t hidden, std::size_t groups, std::size_t layers,
                                std::size_t output) {
  SqueezedGruParams params;
  params.input = ramp_grouped(input, hidden, groups, 0.0f);
  params.gru.num_layers = layers;
  // At most two slots are filled, though num_layers keeps the requested count.
  for (std::size_t l = 0; l < layers && l < 2; ++l) params.gru.layers[l] = ramp_layer(hidden, hidden, 5.0f * l);
  if (output != 0) params.output = ramp_grouped(hidden, output, groups, 20.0f);
  return params;
}

Gru gru_from(const layers::GruParams& params, std::size_t input_size, std::size_t hidden, bool batch_first) {
  Gru gru{.num_layers = params.num_layers, .input_size = input_size, .hidden_size = hidden, .layers = {},
          .batch_first = batch_first};
  // The entries are dereferenced unchecked, so the caller must supply num_layers of them. Slots
  // beyond the count stay empty, which the missing-layer death test relies on.
  for (std::size_t l = 0; l < params.num_layers; ++l) gru.layers[l] = GruLayer::from_params(*params.layers[l]);
  return gru;
}

// Frames [start, start + n) of a batch-first [1, T, F] tensor, as a heap tensor.
Tensor frames(arena::Arenas& arenas, const Tensor& seq, std::size_t start, std::size_t n) {
  // Slice bounds are signed, unlike the frame counters of the callers.
  const auto s = static_cast<std::int64_t>(start);
  // The slice is copied to the heap so that forward can take the frames over while seq stays
  // usable for the next ones.
  return heap_copy(arenas, seq.slice_view({SliceRange{0, SLICE_END}, SliceRange{s, s + static_cast<std::int64_t>(n)},
                                           SliceRange{0, SLICE_END}}));
}

void fill_state(SqueezedGru& layer, float value) {
  // The state exists after the first forward, so calling this earlier would dereference an empty
  // optional. Writing through the pointer keeps the state's memory and shape.
  Tensor& state = *layer.state();
  std::fill(state.data(), state.data() + state.len(), value);
}

// ---------------------------------------------------------------- one step

struct StepCase {
  float gi_n;   // bias_ih n block
  float gh_n;   // bias_hh n block
  bool has_ih;  // biases are added only when both are present
  bool has_hh;
};

// With zero weights the gate products are the biases alone and h starts at 0:
// r = z = sigmoid(0.2 + -0.2) = 0.5, and only the hidden-side n bias is scaled by r.
TEST(GruLayerStep, ResetGateScalesOnlyTheHiddenSideCandidateBias) {
  const StepCase cases[] = {{0.3f, 2.0f, true, true}, {2.0f, 0.3f, true, true}, {0.3f, 2.0f, true, false},
                            {0.3f, 2.0f, false, true}};
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gi_n << " " << c.gh_n << " " << c.has_ih << c.has_hh);
    GruLayerParams p;
    p.weight_ih = Tensor::owned({1, 3});
    p.weight_hh = Tensor::owned({1, 3});
    // With one unit, the three entries are the reset, update and candidate blocks, one value each.
    if (c.has_ih) p.bias_ih = owned_from({3}, {0.2f, 1.0f, c.gi_n});
    if (c.has_hh) p.bias_hh = owned_from({3}, {-0.2f, -0.5f, c.gh_n});
    const GruLayer layer = GruLayer::from_params(p);
    auto arenas = make_arenas();
    Tensor h = Tensor::owned({1, 1});
    // The weights are zero, so this value has no influence on the result.
    const Tensor x = owned_from({1, 1}, {0.7f});

    layer.step(1, arenas->stack, h, x);

    float expected;
    if (c.has_ih && c.has_hh) {
      const float r = sigmoid(0.2f + -0.2f);
      const float z = sigmoid(1.0f + -0.5f);
      // First case: r = 0.5 gives tanh(0.5 * 2.0 + 0.3) = tanh(1.3), about 0.862. The update gate
      // is sigmoid(0.5), about 0.622, so h becomes about 0.862 * 0.378 = 0.325. The term z * h is
      // left out because h started at 0.
      expected = tanhf(r * c.gh_n + c.gi_n) * (1.0f - z);
      EXPECT_EQ(r, 0.5f);
    } else {
      // One missing bias switches off the other as well: the candidate is tanh(0) = 0 and h stays
      // at 0.
      expected = tanhf(0.0f) * 0.5f;  // no bias at all: every gate product is 0
    }
    EXPECT_EQ(h.data()[0], expected);
    // The step's scratch tensors must be gone from the stack arena by the time it returns.
    EXPECT_EQ(arenas->stack.count(), 0u);
    EXPECT_EQ(arenas->stack.used(), 0u);
  }
  // The two bias orders must give different results for the first two cases to mean anything.
  EXPECT_NE(tanhf(0.5f * 2.0f + 0.3f), tanhf(0.5f * 0.3f + 2.0f));
}

TEST(GruLayerStep, UpdatesEveryRowFromItsOwnHiddenState) {
  const GruLayerParams p = ramp_layer(2, 3, 0.0f);
  const GruLayer layer = GruLayer::from_params(p);
  auto arenas = make_arenas();
  const std::vector<float> x = {0.4f, -0.3f, 0.9f, 0.1f};
  // Held apart from h because step overwrites h in place and the formulas below need the old
  // values.
  const std::vector<float> h0 = {0.1f, -0.2f, 0.3f, -0.5f, 0.25f, 0.6f};
  Tensor h = owned_from({2, 3}, h0);
  layer.step(3, arenas->stack, h, owned_from({2, 2}, x));

  // Direct evaluation of the gate formulas, one row at a time.
  const float* wi = p.weight_ih.data();
  const float* wh = p.weight_hh.data();
  const float* bi = p.bias_ih->data();
  const float* bh = p.bias_hh->data();
  for (std::size_t row = 0; row < 2; ++row) {
    // Three gates of three units: entries 0 to 2 are reset, 3 to 5 update, 6 to 8 candidate.
    float gi[9];
    float gh[9];
    for (std::size_t k = 0; k < 9; ++k) {
      // The weights are [2, 9] and [3, 9], so adding 9 moves on to the next input's row, and 18 to
      // the third.
      gi[k] = x[row * 2] * wi[k] + x[row * 2 + 1] * wi[9 + k] + bi[k];
      gh[k] = h0[row * 3] * wh[k] + h0[row * 3 + 1] * wh[9 + k] + h0[row * 3 + 2] * wh[18 + k] + bh[k];
    }
    for (std::size_t j = 0; j < 3; ++j) {
      const float r = sigmoid(gi[j] + gh[j]);
      const float z = sigmoid(gi[3 + j] + gh[3 + j]);
      const float n = tanhf(r * gh[6 + j] + gi[6 + j]);
      // A small tolerance, since the layer may add up its products in another order than this
      // loop. A row that read its neighbour's state would miss by far more.
      EXPECT_NEAR(h.data()[row * 3 + j], z * h0[row * 3 + j] + n * (1.0f - z), 1e-6f) << row << " " << j;
    }
  }
}

// ---------------------------------------------------------------- Gru

struct GruCase {
  // The prefix selects the parameters; with the input name added it selects the ".x", ".y" and
  // ".h" tensors.
  const char* prefix;
  std::size_t layers;
  const char* input;
  bool batch_first;
};

TEST(Gru, MatchesTorchGru) {
  const ReferenceVectors vectors;
  ASSERT_TRUE(vectors.loaded());
  const GruCase cases[] = {
      {"gru1", 1, "seq", true}, {"gru2", 2, "seq", true}, {"gru2", 2, "batch", true},
      {"gru2", 2, "r2", true},  {"gru2", 2, "tm", false},
  };
  for (const GruCase& c : cases) {
    const std::string name = std::string(c.prefix) + "." + c.input;
    SCOPED_TRACE(name);
    const layers::GruParams params = vectors.gru(c.prefix, c.layers);
    const Gru gru = gru_from(params, 5, 7, c.batch_first);
    auto arenas = make_arenas();

    // No state is passed, so the layers start from zeros.
    layers::GruForward run = gru.forward(*arenas, heap_copy(*arenas, vectors.get(name + ".x")), std::nullopt);

    expect_close(run.output, vectors.get(name + ".y"));
    expect_close(run.state, vectors.get(name + ".h"));
    // The state does not sit in a heap block of its own. That is why the next check can demand
    // that the output alone occupies the heap while the state is still alive.
    EXPECT_EQ(run.state.storage_kind(), tensor::StorageKind::Borrowed);
    expect_only_result_in_use(*arenas, run.output);
  }
}

TEST(Gru, FrameByFrameEqualsOneSequenceCall) {
  const ReferenceVectors vectors;
  ASSERT_TRUE(vectors.loaded());
  for (std::size_t count : {1u, 2u}) {
    const std::string prefix = "gru" + std::to_string(count);
    SCOPED_TRACE(prefix);
    const layers::GruParams params = vectors.gru(prefix, count);
    const Gru gru = gru_from(params, 5, 7, true);
    const Tensor x = vectors.get(prefix + ".seq.x");
    const Tensor y = vectors.get(prefix + ".seq.y");
    auto arenas = make_arenas();

    // This result stays alive through the loop, so the hops must leave both its output and its
    // state untouched.
    const layers::GruForward whole = gru.forward(*arenas, heap_copy(*arenas, x), std::nullopt);
    tensor::OptionalTensor state;
    for (std::size_t t = 0; t < 6; ++t) {
      // The first hop passes an empty state and so starts like the whole run. Later hops move in
      // the state that the hop before returned, and the variable is refilled straight afterwards.
      layers::GruForward hop = gru.forward(*arenas, frames(*arenas, x, t, 1), std::move(state));
      state = std::move(hop.state);
      const auto at = static_cast<std::int64_t>(t);
      const Tensor whole_t =
          whole.output.slice_view({SliceRange{0, 1}, SliceRange{at, at + 1}, SliceRange{0, SLICE_END}});
      // Two yardsticks: a tight one against this implementation's own sequence run, where stepping
      // should change next to nothing, and the default one against the reference.
      expect_close(hop.output, whole_t, 1e-6f);
      expect_close(hop.output, y.slice_view({SliceRange{0, 1}, SliceRange{at, at + 1}, SliceRange{0, SLICE_END}}));
    }
    expect_close(*state, whole.state, 1e-6f);
    expect_close(*state, vectors.get(prefix + ".seq.h"));
  }
}

// Layer 1 reads layer 0's output at every step; its last hidden state is row 1.
TEST(Gru, SecondLayerRunsOnFirstLayersOutput) {
  const layers::GruParams params = two_ramp_layers();
  const Gru both = gru_from(params, 5, 7, true);
  Gru first = both;
  first.num_layers = 1;
  Gru second = both;
  second.num_layers = 1;
  second.input_size = 7;
  // Layer 1 moves to slot 0 of a one-layer network. Its input size has to become 7, the width of
  // the output it now receives from outside.
  second.layers = {both.layers[1], std::nullopt};
  const Tensor x = owned_from({1, 4, 5}, ramp(20, 0.3f));
  auto arenas = make_arenas();

  const layers::GruForward stacked = both.forward(*arenas, x.view(), std::nullopt);
  const layers::GruForward a = first.forward(*arenas, x.view(), std::nullopt);
  // A view is lent so that a keeps its output and state for the comparisons below.
  const layers::GruForward b = second.forward(*arenas, a.output.view(), std::nullopt);

  EXPECT_EQ(values(stacked.output), values(b.output));
  const std::vector<float> rows = values(stacked.state);
  // With batch size 1 the stacked state has 2 * 7 = 14 values: the first 7 belong to layer 0 and
  // the rest to layer 1.
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 7), values(a.state));
  EXPECT_EQ(std::vector<float>(rows.begin() + 7, rows.end()), values(b.state));
}

TEST(Gru, BatchItemsEvolveIndependently) {
  const layers::GruParams params = two_ramp_layers();
  const Gru gru = gru_from(params, 5, 7, true);
  std::vector<float> x = ramp(2 * 3 * 5, 1.0f);
  auto arenas = make_arenas();
  // The values are copied out at once, so the second run cannot disturb them.
  const std::vector<float> before = values(gru.forward(*arenas, owned_from({2, 3, 5}, x), std::nullopt).output);
  for (std::size_t i = 15; i < 30; ++i) x[i] = -x[i] + 0.5f;  // item 1 only
  const std::vector<float> after = values(gru.forward(*arenas, owned_from({2, 3, 5}, x), std::nullopt).output);

  // Item 0 has 3 steps of 7 units, so its outputs are the first 21 of 42 values. They must match
  // exactly, and the other half must change, or the altered input would not have reached the
  // layers.
  EXPECT_EQ(std::vector<float>(before.begin(), before.begin() + 21), std::vector<float>(after.begin(), after.begin() + 21));
  EXPECT_NE(std::vector<float>(before.begin() + 21, before.end()), std::vector<float>(after.begin() + 21, after.end()));
}

TEST(GruDeathTest, InputRankAndMissingLayer) {
  layers::GruParams params;
  params.num_layers = 1;
  params.layers[0] = ramp_layer(4, 3, 0.0f);
  const Gru gru = gru_from(params, 4, 3, true);
  auto arenas = make_arenas();
  EXPECT_DEATH(gru.forward(*arenas, Tensor::owned({4}), std::nullopt), "Input must have 2 or 3 dimensions");
  EXPECT_DEATH(gru.forward(*arenas, Tensor::owned({1, 1, 1, 4}), std::nullopt), "Input must have 2 or 3 dimensions");

  Gru missing = gru;
  // Raising the count to 2 makes forward reach the empty slot 1. The input shape is valid, so
  // nothing else can stop the call.
  missing.num_layers = 2;
  EXPECT_DEATH(missing.forward(*arenas, Tensor::owned({1, 1, 4}), std::nullopt), "Layer parameters should be present");
}

// ---------------------------------------------------------------- SqueezedGru

struct SqueezedCase {
  const char* name;
  SqueezedGruConfig config;
};

// An output of 0 means no output projection. The widths 24 and 16 both divide by 8 groups, giving
// 3 and 2 per group; tests that need other widths overwrite them on the returned config.
SqueezedGruConfig squeezed_config(std::size_t layers, std::size_t groups, std::size_t output, bool act) {
  return SqueezedGruConfig{.has_output = output != 0, .output_size = output, .num_layers = layers,
                           .linear_groups = groups, .batch_first = true, .linear_act = act, .input_size = 24,
                           .hidden_size = 16};
}

SqueezedGruParams reference_params(const ReferenceVectors& vectors, const SqueezedCase& c) {
  SqueezedGruParams params;
  params.input = vectors.grouped(std::string(c.name) + ".in", c.config.linear_groups);
  params.gru = vectors.gru(std::string(c.name) + ".gru", c.config.num_layers);
  // Without an output projection the record stays empty, and building the layer must accept that.
  if (c.config.has_output) params.output = vectors.grouped(std::string(c.name) + ".out", c.config.linear_groups);
  return params;
}

// Hop by hop (as the network runs it), in two calls of 2 and 4 frames, and in
// one call: every schedule meets torch, and the kept state ends as torch's h_n.
TEST(SqueezedGru, MatchesTorchOverAnyCallSchedule) {
  const ReferenceVectors vectors;
  ASSERT_TRUE(vectors.loaded());
  const SqueezedCase cases[] = {
      {"sq_out", squeezed_config(2, 8, 32, true)},
      {"sq_noout", squeezed_config(1, 4, 0, true)},
      {"sq_noact", squeezed_config(1, 8, 32, false)},
  };
  // Each schedule adds up to the 6 frames of the stored sequence, so the final state can be
  // compared with the same reference.
  const std::vector<std::vector<std::size_t>> schedules = {{1, 1, 1, 1, 1, 1}, {2, 4}, {6}};
  for (const SqueezedCase& c : cases) {
    const SqueezedGruParams params = reference_params(vectors, c);
    const Tensor x = vectors.get(std::string(c.name) + ".x");
    const Tensor y = vectors.get(std::string(c.name) + ".y");
    // Taken from the reference because the width depends on the case: the output size with an
    // output projection, the hidden size without one.
    const std::size_t out_width = y.dim(2);
    for (const auto& schedule : schedules) {
      SCOPED_TRACE(testing::Message() << c.name << " schedule of " << schedule.size() << " calls");
      // Built anew for each schedule, because the state left by the previous one would carry over
      // into the first frame.
      SqueezedGru layer(c.config, params);
      EXPECT_FALSE(layer.state().has_value());
      auto arenas = make_arenas();
      std::size_t start = 0;
      for (std::size_t n : schedule) {
        const Tensor out = layer.forward(*arenas, frames(*arenas, x, start, n));
        const auto s = static_cast<std::int64_t>(start);
        EXPECT_EQ(shape_of(out), (Shape{1, n, out_width}));
        expect_close(out, y.slice_view({SliceRange{0, 1}, SliceRange{s, s + static_cast<std::int64_t>(n)},
                                        SliceRange{0, SLICE_END}}));
        expect_only_result_in_use(*arenas, out);
        // Moves past the frames just consumed: with schedule {2, 4} the second call reads frames 2
        // to 5.
        start += n;
      }
      ASSERT_TRUE(layer.state().has_value());
      expect_close(*layer.state(), vectors.get(std::string(c.name) + ".h"));
    }
  }
}

TEST(SqueezedGru, LinearActOffLetsNegativesThrough) {
  const ReferenceVectors vectors;
  ASSERT_TRUE(vectors.loaded());
  const SqueezedCase c{"sq_noact", squeezed_config(1, 8, 32, false)};
  const SqueezedGruParams params = reference_params(vectors, c);
  auto arenas = make_arenas();
  SqueezedGruConfig with_act = c.config;
  with_act.linear_act = true;
  // Two layers over the same parameters, so the activation flag is the one difference, and each
  // has its own state.
  SqueezedGru off(c.config, params);
  SqueezedGru on(with_act, params);
  const Tensor x = vectors.get("sq_noact.x");

  const std::vector<float> y_off = values(off.forward(*arenas, heap_copy(*arenas, x)));
  const std::vector<float> y_on = values(on.forward(*arenas, heap_copy(*arenas, x)));

  std::size_t negatives = 0;
  for (float v : y_off) negatives += v < 0.0f ? 1 : 0;
  // Without a negative value here, the check on y_on would pass even if the flag did nothing.
  EXPECT_GT(negatives, 0u);
  for (float v : y_on) EXPECT_GE(v, 0.0f);
}

TEST(SqueezedGru, ResetGivesTheOutputOfAFreshLayer) {
  const SqueezedGruParams params = ramp_squeezed(24, 16, 8, 2, 32);
  const SqueezedGruConfig config = squeezed_config(2, 8, 32, true);
  SqueezedGru used(config, params);
  SqueezedGru fresh(config, params);
  const Tensor x = owned_from({1, 3, 24}, ramp(72, 2.0f));
  const Tensor other = owned_from({1, 3, 24}, ramp(72, 7.0f));
  auto arenas = make_arenas();

  (void)used.forward(*arenas, other.view());
  // Read after the first call, since the layer has no state memory before it. That call also
  // leaves a state from other data, without which zeroing it would prove nothing.
  const float* state_memory = used.state()->data();
  fill_state(used, 0.0f);
  const std::vector<float> after_reset = values(used.forward(*arenas, x.view()));
  const std::vector<float> first = values(fresh.forward(*arenas, x.view()));

  // Exact equality: a zeroed state has to be the same starting point as that of a layer that has
  // not run yet.
  EXPECT_EQ(after_reset, first);
  EXPECT_EQ(values(*used.state()), values(*fresh.state()));
  EXPECT_EQ(used.state()->data(), state_memory);  // reset keeps the memory
}

// The first step sees h = 0, so gh = bias_hh, even over a persistent arena
// whose bytes are not zero.
TEST(SqueezedGru, FirstCallStartsFromAZeroState) {
  SqueezedGruParams params = ramp_squeezed(2, 2, 1, 1, 0);
  SqueezedGruConfig config = squeezed_config(1, 1, 0, false);
  config.input_size = 2;
  config.hidden_size = 2;
  SqueezedGru layer(config, params);
  auto arenas = make_arenas();
  // Must come before the first forward, which places the state in this arena. Four bytes of 0x7f
  // read as a float of about 3.4e38, so a state that was not cleared would ruin the result.
  std::memset(arenas->persistent.base(), 0x7f, arenas->persistent.capacity());

  const std::vector<float> x = {0.6f, -0.8f};
  const std::vector<float> y = values(layer.forward(*arenas, owned_from({1, 1, 2}, x)));

  // Input projection (one group, 2 -> 2), then one step from h = 0.
  const layers::LinearParams& proj = *params.input.layers[0];
  float p[2];
  for (std::size_t j = 0; j < 2; ++j) {
    // The projection weight is [2, 2] with one row per input. The activation is off in this
    // config, so p enters the GRU as computed.
    p[j] = x[0] * proj.weight.data()[j] + x[1] * proj.weight.data()[2 + j] + proj.bias->data()[j];
  }
  const GruLayerParams& g = *params.gru.layers[0];
  for (std::size_t j = 0; j < 2; ++j) {
    float gi[3];
    for (std::size_t k = 0; k < 3; ++k) {
      // weight_ih has 3 * 2 = 6 columns per input row: gate k, unit j is column k * 2 + j, for
      // example 5 for the candidate of unit 1.
      const std::size_t col = k * 2 + j;
      gi[k] = p[0] * g.weight_ih.data()[col] + p[1] * g.weight_ih.data()[6 + col] + g.bias_ih->data()[col];
    }
    // With h = 0 the hidden-side product leaves just its bias, whose gate blocks start at 0, 2 and
    // 4.
    const float* gh = g.bias_hh->data();
    const float r = sigmoid(gi[0] + gh[j]);
    const float z = sigmoid(gi[1] + gh[2 + j]);
    const float n = tanhf(r * gh[4 + j] + gi[2]);
    // The kept part z * h drops out because h was 0.
    EXPECT_NEAR(y[j], n * (1.0f - z), 1e-6f) << j;
  }
}

// Hidden size 512 with 1, 2 and 2 layers, batch 1: the states fill a
// 10240-byte persistent arena exactly.
TEST(SqueezedGru, StatesOfTheThreeNetworkLayersFillThePersistentArena) {
  // The states need (1 + 2 + 2) * 512 floats of 4 bytes, which is 10240 bytes, so padding or an
  // extra allocation would not fit.
  auto arenas = make_arenas(10240, 1 << 20, 1 << 20);
  const std::size_t layer_counts[] = {1, 2, 2};
  const Shape expected[] = {{1, 1, 512}, {2, 1, 512}, {2, 1, 512}};
  std::size_t used = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SqueezedGruParams params;
    params.input = ramp_grouped(16, 512, 8, 0.0f);
    params.gru.num_layers = layer_counts[i];
    for (std::size_t l = 0; l < layer_counts[i]; ++l) {
      GruLayerParams layer;
      // Sizes are what counts here, so the weights stay unfilled; 1536 is three gates of 512
      // units.
      layer.weight_ih = Tensor::owned({512, 1536});
      layer.weight_hh = Tensor::owned({512, 1536});
      layer.bias_ih = Tensor::owned({1536});
      layer.bias_hh = Tensor::owned({1536});
      params.gru.layers[l] = std::move(layer);
    }
    SqueezedGruConfig config = squeezed_config(layer_counts[i], 8, 0, true);
    config.input_size = 16;
    config.hidden_size = 512;
    SqueezedGru layer(config, params);

    const Tensor out = layer.forward(*arenas, owned_from({1, 1, 16}, ramp(16, 1.0f)));

    EXPECT_EQ(shape_of(out), (Shape{1, 1, 512}));
    EXPECT_EQ(shape_of(*layer.state()), expected[i]);
    used += layer_counts[i] * 512 * 4;
    // The count grows from 2048 to 6144 to 10240. The layers of earlier rounds are already
    // destroyed, so state memory is not handed back with its layer.
    EXPECT_EQ(arenas->persistent.used(), used);
  }
  EXPECT_EQ(arenas->persistent.used(), 10240u);
  EXPECT_EQ(arenas->persistent.capacity(), 10240u);
}

TEST(SqueezedGru, RankTwoInputKeepsARankTwoState) {
  const SqueezedGruParams params = ramp_squeezed(24, 16, 8, 2, 32);
  SqueezedGru layer(squeezed_config(2, 8, 32, true), params);
  auto arenas = make_arenas();
  // A rank-2 input is one sequence of 3 steps without a batch axis, so the state has a row per
  // layer and no batch axis either.
  const Tensor out = layer.forward(*arenas, owned_from({3, 24}, ramp(72, 0.0f)));
  EXPECT_EQ(shape_of(out), (Shape{3, 32}));
  EXPECT_EQ(shape_of(*layer.state()), (Shape{2, 16}));
  expect_only_result_in_use(*arenas, out);
}

// The spoil member is a plain function pointer, so the lambdas in the table cannot capture
// anything. The message is matched as a regular expression.
struct BuildFailure {
  const char* what;
  SqueezedGruConfig config;
  void (*spoil)(SqueezedGruParams&);
  const char* message;
};

// Several cases carry more than one fault, and the expected message shows which check comes first.
// Input projection entries are checked before the GRU, and a missing bias is reported before the
// layer limit. Three configured layers over two filled ones give the limit message, not one about
// a missing layer.
TEST(SqueezedGruDeathTest, BuildChecksInOrder) {
  const BuildFailure cases[] = {
      {"input entry missing (before any GRU check)", squeezed_config(3, 8, 0, true),
       [](SqueezedGruParams& p) {
         p.input.layers[2].reset();
         p.gru.layers[0].reset();
       },
       "Item should exist"},
      {"no layers", squeezed_config(0, 8, 0, true), [](SqueezedGruParams&) {},
       "SqueezedGru needs at least one GRU layer"},
      {"layer 1 missing", squeezed_config(2, 8, 0, true), [](SqueezedGruParams& p) { p.gru.layers[1].reset(); },
       "GruParams missing layer parameters"},
      {"layer 0 without input-hidden bias", squeezed_config(1, 8, 0, true),
       [](SqueezedGruParams& p) { p.gru.layers[0]->bias_ih.reset(); },
       "GRU layer was configured with bias but no input-hidden bias was provided"},
      {"three layers, layer 1 without hidden-hidden bias", squeezed_config(3, 8, 0, true),
       [](SqueezedGruParams& p) { p.gru.layers[1]->bias_hh.reset(); },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"three valid-looking layers", squeezed_config(3, 8, 0, true), [](SqueezedGruParams&) {},
       "SqueezedGru supports at most 2 GRU layers, configured with 3"},
      {"output record missing", squeezed_config(2, 8, 32, true), [](SqueezedGruParams& p) { p.output.reset(); },
       "No weights provided for output GroupedLinear layer"},
  };
  for (const BuildFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt per case so that one case's damage does not reach the next. It includes an output
    // record, which the cases configured without an output ignore.
    SqueezedGruParams params = ramp_squeezed(24, 16, 8, 2, 32);
    c.spoil(params);
    EXPECT_DEATH(SqueezedGru(c.config, params), c.message);
  }
  // The output record is read only when an output projection is configured,
  // and the record's own layer count is not consulted.
  SqueezedGruParams params = ramp_squeezed(24, 16, 8, 2, 0);
  // The configuration asks for 2 layers, and that count wins over the 7 written in the record.
  params.gru.num_layers = 7;
  const SqueezedGru built(squeezed_config(2, 8, 0, true), params);
  EXPECT_EQ(built.gru().num_layers, 2u);
}

TEST(SqueezedGruDeathTest, ForwardRejectsOtherRanksAndAChangedStateLayout) {
  const SqueezedGruParams params = ramp_squeezed(24, 16, 8, 2, 0);
  auto arenas = make_arenas();
  SqueezedGru layer(squeezed_config(2, 8, 0, true), params);
  // The rank is refused although no state exists yet, so this check does not depend on an earlier
  // call.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({1, 1, 1, 24})), "^4-dimensional inputs are not supported");

  (void)layer.forward(*arenas, Tensor::owned({1, 1, 24}));
  // The call above fixed the state as [2, 1, 16]: layers, batch, hidden. A batch of 2 no longer
  // fits it. The doubled backslashes make the brackets literal in the pattern.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({2, 1, 24})),
               "GRU state \\[2, 1, 16\\] does not fit a rank-3 input with batch size 2");
  // The batch size of 1 agrees here, but a rank-2 input needs a state without a batch axis, so the
  // rank alone is enough to refuse it.
  EXPECT_DEATH(layer.forward(*arenas, Tensor::owned({1, 24})),
               "GRU state \\[2, 1, 16\\] does not fit a rank-2 input with batch size 1");
  // The same layout goes on working.
  const Tensor out = layer.forward(*arenas, Tensor::owned({1, 1, 24}));
  EXPECT_EQ(shape_of(out), (Shape{1, 1, 16}));
}

}  // namespace
}  // namespace zubrik::test
