// The enhancement network against an independent PyTorch model of it, its
// arena budget, its placeholder behaviour and its build-time refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "nrvmodel/tests/parsed_model.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "tools/model_writer/small_models.hpp"
#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"
#include "zubrik/custom_layers/erb_features.hpp"
#include "zubrik/custom_layers/erb_mask.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace {

namespace mw = tools::model_writer;
using zubrik::arena::Arenas;
using zubrik::custom_layers::EnhancementNet;
using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::NetworkDefinition;
using zubrik::layers::Activation;
using zubrik::tensor::SLICE_END;
using zubrik::tensor::Tensor;

// A verified model file in 64-byte-aligned memory with its decoded network.
struct Model : nrvmodel::deserialization::testing::ParsedModel {
  using ParsedModel::ParsedModel;

  // The reference is mutable so that a test can break single records in place; the builder
  // refusals below depend on that. Such an edit lasts as long as this Model, so those tests build
  // a fresh one per case.
  NetworkDefinition& network() { return *file.definition.model.network; }
  const NetworkConfig& config() { return network().config; }
  std::size_t num_bins() const { return file.definition.num_bins; }

  // The block sizes are those the model file declares, not generous test values, so a run inside
  // these arenas also measures whether the declared budget is enough.
  std::unique_ptr<Arenas> arenas() const {
    const auto& d = file.definition;
    auto arenas = Arenas::create(d.persistent_arena_bytes, d.stack_arena_bytes, d.heap_arena_bytes);
    NRV_ASSERT(arenas.ok(), "arena block for the model");
    // The result holds a unique_ptr, which can only be moved out; ownership passes to the caller.
    return std::move(arenas.value());
  }
};

std::unique_ptr<Model> make_model(const mw::ModelDescription& description, const mw::WeightSource& weights) {
  return std::make_unique<Model>(description, weights);
}

std::unique_ptr<Model> load_model_file(const std::string& path) {
  auto bytes = mw::read_aligned(path);
  NRV_ASSERT(bytes.has_value(), "cannot open %s", path.c_str());
  return std::make_unique<Model>(std::move(*bytes));
}

// The writer's small network, with arenas large enough for any variant the
// tests build from it.
mw::ModelDescription small_model() {
  // Only the stack and heap blocks grow, to 1 MiB each. The persistent size stays as the writer
  // computed it, so a variant must not need more persistent memory than the small network does.
  mw::ModelDescription m = mw::small_model();
  m.stack_arena_bytes = 1 << 20;
  m.heap_arena_bytes = 1 << 20;
  return m;
}

// The model runner's spectrum history: [plane][bin][frame], oldest frame first.
class History {
 public:
  // All frames start at zero, so until enough hops have been pushed the older frames read as
  // silence. There must be at least one frame: push computes frames_ - 1 in unsigned arithmetic.
  History(std::size_t bins, std::size_t frames) : bins_(bins), frames_(frames), values_(2 * bins * frames, 0.0f) {}

  // spectrum: [2][bins], real plane then imaginary plane.
  void push(const float* spectrum) {
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t b = 0; b < bins_; ++b) {
        float* row = &values_[(p * bins_ + b) * frames_];
        // Source and destination overlap, which is why this is memmove and not memcpy. With 5
        // frames, slots 1..4 move to 0..3, the oldest value drops out and slot 4 takes the new
        // one; with a single frame nothing moves and the slot is overwritten.
        std::memmove(row, row + 1, (frames_ - 1) * sizeof(float));
        row[frames_ - 1] = spectrum[p * bins_ + b];
      }
    }
  }
  void clear() { std::fill(values_.begin(), values_.end(), 0.0f); }
  float at(std::size_t plane, std::size_t bin, std::size_t frame) const {
    return values_[(plane * bins_ + bin) * frames_ + frame];
  }
  // The tensor borrows values_ with a leading batch dimension of 1. It shows later pushes and must
  // not outlive this History.
  Tensor view() { return Tensor::borrowed(values_.data(), values_.size(), {1, 2, bins_, frames_}); }

 private:
  std::size_t bins_;
  std::size_t frames_;
  std::vector<float> values_;
};

// Both memories have to go: with the history alone cleared, the recurrent states would still carry
// the earlier hops into the next output. A state that does not exist yet is skipped, and an
// existing one is zeroed in place so that its tensor stays where it is.
void reset_network(EnhancementNet& net, History& history) {
  history.clear();
  for (auto* state : net.recurrent_states()) {
    if (*state) std::fill((*state)->data(), (*state)->data() + (*state)->len(), 0.0f);
  }
}

// Meant for the moment after the output is released. The persistent arena is left out because it
// stays occupied between hops; the reference test compares its use with the declared size instead.
void expect_arenas_idle(const Arenas& arenas) {
  EXPECT_EQ(arenas.stack.count(), 0u);
  EXPECT_EQ(arenas.stack.used(), 0u);
  EXPECT_EQ(arenas.heap.used(), 0u);
}

// Values of a [1, 2, F, 1] output, real plane then imaginary plane.
std::vector<float> planes_of(const Tensor& out) {
  // Elements are addressed through the strides of dimensions 1 and 2, so the result is packed as 2
  // * F values even if the output tensor has gaps.
  std::vector<float> values;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t b = 0; b < out.dim(2); ++b) values.push_back(out.data()[p * out.stride(1) + b * out.stride(2)]);
  }
  return values;
}

// ---- the PyTorch reference ----

// What network_reference.py writes; see its write_reference for the layout.
struct Reference {
  // The header's counts fix the size of every block in a record, so they must be read before the
  // first hop.
  std::uint32_t bins = 0, order = 0, hops = 0, hidden = 0, frames = 0, bands = 0;
  // Layer count of each of the three recurrent states; state s holds layers[s] * hidden values.
  std::array<std::uint32_t, 3> layers{};
  struct Hop {
    std::vector<float> spectrum, output, features;
    std::array<std::vector<float>, 3> states;
  };
  std::vector<Hop> records;  // hops, then the hop after a reset
};

// Reads a four-byte magic, ten 32-bit header words and then the hop records. Numbers are taken as
// raw bytes in the host's own order, so the file must have been written in that same order. A
// failed check stops the test program rather than returning a partial reference.
Reference read_reference(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  NRV_ASSERT(in.good(), "cannot open %s (written by the network_reference fixture)", path.c_str());
  char magic[4];
  in.read(magic, 4);
  NRV_ASSERT(std::memcmp(magic, "NREF", 4) == 0, "%s is not a reference file", path.c_str());
  std::uint32_t header[10];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // Word 0 is the format version, judged before the other nine words are given a meaning.
  NRV_ASSERT(header[0] == 1, "reference file version %u", header[0]);
  Reference ref;
  ref.bins = header[1];
  ref.order = header[2];
  ref.hops = header[3];
  ref.hidden = header[4];
  ref.frames = header[5];
  ref.bands = header[6];
  ref.layers = {header[7], header[8], header[9]};
  // Reads the next n floats and advances the stream, so the order of calls is the file layout. A
  // short read sets the stream's fail bit and trips the assertion; a read that ends exactly at the
  // end of the file does not, so the last record still passes.
  const auto read = [&](std::size_t n) {
    std::vector<float> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
    NRV_ASSERT(in.good(), "reference file %s ends early", path.c_str());
    return v;
  };
  // The bound is inclusive because one more record follows the counted hops: 50 hops mean 51
  // records, the last one recorded after a reset.
  for (std::uint32_t i = 0; i <= ref.hops; ++i) {
    Reference::Hop hop;
    hop.spectrum = read(2 * ref.bins);
    hop.output = read(2 * ref.bins);
    // Widening one factor first makes the product a size_t instead of a 32-bit value that could
    // wrap.
    hop.features = read(std::size_t{ref.frames} * ref.bands);
    for (std::size_t s = 0; s < 3; ++s) hop.states[s] = read(std::size_t{ref.layers[s]} * ref.hidden);
    ref.records.push_back(std::move(hop));
  }
  return ref;
}

// Largest |actual - expected| / (|expected| + 1% of the set's largest |expected|):
// relative for every value but the few near zero.
double relative_error(const std::vector<float>& actual, const float* expected, std::size_t n) {
  // Starting above zero keeps the divisor below positive when every expected value is zero.
  double largest = 1e-30;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(static_cast<double>(expected[i])));
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = expected[i];
    // With expected values 100 and 0, the 1% term is 1. An actual 0.001 in place of the 0 then
    // counts as 0.001 / 1 = 1e-3 instead of a division by zero, while an error of 0.001 on the 100
    // counts as about 1e-5.
    worst = std::max(worst, std::abs(actual[i] - e) / (std::abs(e) + 0.01 * largest));
  }
  return worst;
}

// The reference runs in float64, the network in float32 through a dozen
// layers and three recurrent ones: every output and state value of every hop
// must agree within this fraction (see relative_error).
constexpr double REFERENCE_TOLERANCE = 1e-4;

class NetworkReference : public ::testing::TestWithParam<const char*> {};

// Replays a recorded run through one network instance. Hops must run in file order, since each
// output depends on the states left by the hop before. For each hop the features, the output and
// the recurrent states are compared in turn, which shows the stage where a deviation first
// appears; the arena peaks are judged once at the end, over the whole run.
TEST_P(NetworkReference, EveryHopMatchesTheTorchModelWithinTheModelsArenas) {
  const std::string base = std::string(NRV_TEST_DATA_DIR) + "/network/" + GetParam();
  auto model = load_model_file(base + ".nrv");
  const Reference ref = read_reference(base + ".ref");
  ASSERT_EQ(ref.bins, model->num_bins());
  ASSERT_EQ(ref.order, model->config().df_order);
  // A recording that is too short would hardly show errors that build up through the recurrent
  // states, so it is refused.
  ASSERT_GE(ref.hops, 50u);

  auto arenas = model->arenas();
  EnhancementNet net(model->config(), model->network());
  History history(ref.bins, ref.order);
  double worst = 0.0;
  const float scale = zubrik::custom_layers::spectrum_scale(model->config());
  const auto frames = zubrik::custom_layers::input_frame_range(model->config());

  for (std::uint32_t hop = 0; hop <= ref.hops; ++hop) {
    // records has hops + 1 entries, so this index is valid. The network object is kept across the
    // reset, which tests that clearing the history and states is enough to start over.
    const bool after_reset = hop == ref.hops;
    if (after_reset) reset_network(net, history);
    const Reference::Hop& r = ref.records[hop];
    history.push(r.spectrum.data());

    // The ERB features of the same history, through the module the network uses.
    {
      // Slicing the last axis leaves gaps between rows, while the scaling loop below walks len()
      // values in a row, so the slice has to be made contiguous first.
      Tensor scaled = history.view().slice_view({{0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END},
                                                 {static_cast<std::int64_t>(frames.start),
                                                  static_cast<std::int64_t>(frames.end)}})
                          .to_contiguous(arenas->stack);
      for (std::size_t i = 0; i < scaled.len(); ++i) scaled.data()[i] *= scale;
      Tensor features = zubrik::custom_layers::erb_features(*arenas, scaled, model->network().erb_filterbank, true);
      const std::vector<float> got(features.data(), features.data() + features.len());
      ASSERT_EQ(got.size(), r.features.size());
      EXPECT_LT(relative_error(got, r.features.data(), got.size()), 1e-5) << "features, hop " << hop;
      // Both tensors are released here, in reverse order of creation, because the idle check at
      // the end of the hop expects nothing left in the stack and heap arenas.
      features.release();
      scaled.release();
    }

    Tensor out = net.forward(*arenas, history.view());
    ASSERT_EQ(out.shape().size(), 4u);
    ASSERT_EQ(out.dim(2), ref.bins);
    const double out_error = relative_error(planes_of(out), r.output.data(), r.output.size());
    worst = std::max(worst, out_error);
    EXPECT_LT(out_error, REFERENCE_TOLERANCE) << "output, hop " << hop << (after_reset ? " (after reset)" : "");
    // The output occupies arena memory until it is released, so its values are read before this
    // line and the idle check comes after it.
    out.release();
    expect_arenas_idle(*arenas);

    // Each entry points to an optional tensor. After a forward pass all three must hold a value,
    // so this comparison has to come after net.forward.
    const auto states = net.recurrent_states();
    for (std::size_t s = 0; s < 3; ++s) {
      ASSERT_TRUE(states[s]->has_value());
      const Tensor& state = **states[s];
      ASSERT_EQ(state.len(), r.states[s].size());
      const std::vector<float> got(state.data(), state.data() + state.len());
      const double state_error = relative_error(got, r.states[s].data(), got.size());
      worst = std::max(worst, state_error);
      EXPECT_LT(state_error, REFERENCE_TOLERANCE) << "state " << s << ", hop " << hop;
    }
    // EXPECT failures do not leave the loop. A wrong state would spoil the following hops as well,
    // so stopping here keeps the report to the first bad hop.
    if (HasFailure()) break;
  }

  // The stack and heap peaks may stay below the declared sizes, but persistent use must equal its
  // size exactly: a declared block that is too large fails as well.
  const auto& d = model->file.definition;
  std::printf("[ network  ] %s: %u hops and one after a reset, largest relative error %.2g (tolerance %.2g)\n",
              GetParam(), ref.hops, worst, REFERENCE_TOLERANCE);
  std::printf("[ arenas   ] %s: stack peak %zu of %zu bytes, heap peak %zu of %zu bytes, persistent %zu of %zu\n",
              GetParam(), arenas->stack.peak(), d.stack_arena_bytes, arenas->heap.peak(), d.heap_arena_bytes,
              arenas->persistent.used(), d.persistent_arena_bytes);
  EXPECT_LE(arenas->stack.peak(), d.stack_arena_bytes);
  EXPECT_LE(arenas->heap.peak(), d.heap_arena_bytes);
  EXPECT_EQ(arenas->persistent.used(), d.persistent_arena_bytes);
}

// Each name is a file stem: the fixture directory must hold both a .nrv model and a .ref recording
// under it.
INSTANTIATE_TEST_SUITE_P(EmbeddedConfigurations, NetworkReference,
                         ::testing::Values("WendrelL", "TobrinL", "TobrinS"));

// ---- placeholder weights: gains of 1 and a filter that passes the target frame ----

struct PlaceholderCase {
  const char* name;
  // A function rather than a finished description, so the model is described only when its test
  // runs and not while the parameter list is set up.
  std::function<mw::ModelDescription()> description;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.name; }

class PlaceholderWeights : public ::testing::TestWithParam<PlaceholderCase> {};

// With gains of 1 and a pass-through filter the whole network reduces to picking one history
// frame, so the expected output is read straight from the history without any reference file.
TEST_P(PlaceholderWeights, OutputIsTheTargetFrame) {
  auto model = make_model(GetParam().description(), mw::WeightSource::placeholder());
  const NetworkConfig& c = model->config();
  auto arenas = model->arenas();
  EnhancementNet net(c, model->network());
  const std::size_t bins = model->num_bins();
  History history(bins, c.df_order);
  // Frames count from the oldest. Order 5 with lookahead 1 gives 5 - 1 - 1 = 3, which leaves one
  // newer frame after the target.
  const std::size_t target = c.df_order - c.df_lookahead - 1;

  std::uint64_t seed = 7;
  std::vector<float> spectrum(2 * bins);
  for (int hop = 0; hop < 8; ++hop) {
    for (float& v : spectrum) {
      // A linear congruential generator with a fixed seed, so each run sees the same spectra. The
      // unsigned multiplication wraps by definition.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift leaves 31 bits, so the signed value is never negative and the remainder lies in
      // 0..20000. After the offset and division the samples span about -270 to 270.
      v = static_cast<float>(static_cast<std::int64_t>(seed >> 33) % 20001 - 10000) / 37.0f;
    }
    history.push(spectrum.data());
    Tensor out = net.forward(*arenas, history.view());
    const std::vector<float> got = planes_of(out);
    out.release();
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t b = 0; b < bins; ++b) {
        // While the target slot still holds silence this is 0 and so is the tolerance, so the
        // match must be exact. With target frame 2 of 5 that covers hops 0 and 1; the first
        // spectrum arrives there at hop 2.
        const float expected = history.at(p, b, target);
        // Scaling by 2 hop / fft^2 and dividing it out again rounds twice.
        ASSERT_NEAR(got[p * bins + b], expected, std::abs(expected) * 3e-7f)
            << "hop " << hop << " plane " << p << " bin " << b;
      }
    }
  }
  expect_arenas_idle(*arenas);
}

mw::ModelDescription late_target() {
  mw::ModelDescription m = small_model();
  // The input range becomes [2, 4): it ends one past target frame 3, as there is no convolution
  // lookahead, and spans the two frames of the kernel below.
  m.config.df_lookahead = 1;  // target frame 3 of 5
  m.config.conv_lookahead = 0;
  m.config.input_conv_kernel = {2, 3};
  return m;
}

INSTANTIATE_TEST_SUITE_P(Configurations, PlaceholderWeights,
                         ::testing::Values(PlaceholderCase{"WendrelL", mw::wendrel_l}, PlaceholderCase{"TobrinL", mw::tobrin_l},
                                           PlaceholderCase{"TobrinS", mw::tobrin_s},
                                           PlaceholderCase{"LateTarget", late_target}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- edge cases of the forward pass ----

TEST(EnhancementNetForward, ZeroHistoryGivesZeroOutputAndFloorFeatures) {
  // Random weights make the zero output a property of the network and not of special weights.
  // Several hops are run because the recurrent states may change even while the input stays
  // silent.
  auto model = make_model(small_model(), mw::WeightSource::random(3));
  auto arenas = model->arenas();
  EnhancementNet net(model->config(), model->network());
  History history(model->num_bins(), model->config().df_order);
  for (int hop = 0; hop < 3; ++hop) {
    Tensor out = net.forward(*arenas, history.view());
    for (float v : planes_of(out)) ASSERT_EQ(v, 0.0f);
    out.release();
  }

  Tensor frames = arenas->stack.allocate({1, 2, model->num_bins(), 3});
  std::fill(frames.data(), frames.data() + frames.len(), 0.0f);
  Tensor features = zubrik::custom_layers::erb_features(*arenas, frames, model->network().erb_filterbank, true);
  ASSERT_EQ(features.len(), 3 * model->config().erb_bands);
  for (std::size_t i = 0; i < features.len(); ++i) EXPECT_EQ(features.data()[i], -2.5f);
}

// Band gains [1, 1, 1, bands] applied to a two-plane spectrum of bins + 1 bins
// whose bins 0 and 1 lie in band 0 and bin b > 1 in band b - 1.
std::vector<float> masked(const std::vector<float>& band_gains) {
  auto arenas = Arenas::create(0, 4096, 4096).value();
  const std::size_t bands = band_gains.size();
  const std::size_t bins = bands + 1;
  std::vector<float> inverse(bands * bins, 0.0f);
  // Each column gets a single 1, so a bin's gain is exactly one band's gain with no mixing. For
  // two bands and three bins, bins 0 and 1 take row 0 and bin 2 takes row 1.
  for (std::size_t b = 0; b < bins; ++b) inverse[(b == 0 ? 0 : b - 1) * bins + b] = 1.0f;
  Tensor inverse_t = Tensor::borrowed(inverse.data(), inverse.size(), {bands, bins});
  Tensor spectrum = arenas->stack.allocate({1, 2, 1, bins});
  std::fill(spectrum.data(), spectrum.data() + spectrum.len(), 2.0f);
  // The gains are handed over by move below, and the heap check at the end requires that their
  // memory has been given back by then.
  Tensor gains = arenas->heap.allocate_tensor({1, 1, 1, bands});
  std::copy(band_gains.begin(), band_gains.end(), gains.data());

  Tensor out = zubrik::custom_layers::apply_erb_mask(*arenas, spectrum, std::move(gains), inverse_t);
  EXPECT_EQ(out.shape().size(), 4u);
  EXPECT_EQ(out.dim(1), 2u);
  EXPECT_EQ(out.dim(3), bins);
  // The values are copied out before the release, since out.data() must not be read afterwards.
  std::vector<float> values(out.data(), out.data() + out.len());
  out.release();
  spectrum.release();
  EXPECT_EQ(arenas->heap.used(), 0u);
  EXPECT_EQ(arenas->stack.used(), 0u);
  return values;
}

TEST(ErbMask, GainsBelowTheFloorActAsTheFloor) {
  // Pairs of the gain passed in and the gain that must take effect. 5e-5, 0 and -3 are raised to
  // 1e-4, a gain of exactly 1e-4 is kept, and 2.0 shows that there is no upper limit at 1.
  const std::vector<std::pair<float, float>> cases = {
      {0.5f, 0.5f}, {1e-4f, 1e-4f}, {5e-5f, 1e-4f}, {0.0f, 1e-4f}, {-3.0f, 1e-4f}, {2.0f, 2.0f}};
  std::vector<float> gains;
  for (const auto& c : cases) gains.push_back(c.first);
  const std::vector<float> out = masked(gains);
  const std::size_t bins = cases.size() + 1;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t b = 0; b < bins; ++b) {
      // Exact equality is fair here because multiplying a float of this size by 2 does not round.
      EXPECT_EQ(out[p * bins + b], 2.0f * cases[b == 0 ? 0 : b - 1].second) << "plane " << p << " bin " << b;
    }
  }
}

TEST(ErbMask, NanGainsPropagate) {
  // Two bands give three bins, so the second plane starts at index 3 and its NaN bins are 3 and 4.
  // A clamp whose comparison picks the floor for NaN would hide the bad gain and fail this test.
  const std::vector<float> out = masked({std::numeric_limits<float>::quiet_NaN(), 1.0f});
  // Bins 0 and 1 lie in the NaN band, in both planes.
  for (std::size_t i : {0, 1, 3, 4}) EXPECT_TRUE(std::isnan(out[i])) << i;
}

TEST(EnhancementNetDeathTest, UnsupportedDeepFilterActivationFailsInTheForwardPass) {
  for (Activation activation : {Activation::ReLU, Activation::Sigmoid}) {
    auto model = make_model(small_model(), mw::WeightSource::random(5));
    NetworkConfig config = model->config();
    config.df_output_activation = activation;
    auto arenas = model->arenas();
    // Construction stands outside EXPECT_DEATH, so the builder must accept the activation; only
    // the forward pass may refuse it.
    EnhancementNet net(config, model->network());
    History history(model->num_bins(), config.df_order);
    const std::string message =
        std::string("Unsupported activation ") + zubrik::layers::activation_name(activation) + " in DfDecoder";
    EXPECT_DEATH(net.forward(*arenas, history.view()), message);
  }
}

TEST(EnhancementNetDeathTest, RefusesAnInputThatIsNotTheHistoryShape) {
  auto model = make_model(small_model(), mw::WeightSource::random(5));
  auto arenas = model->arenas();
  EnhancementNet net(model->config(), model->network());
  // One frame more than the configured order of 5, which is the 6 in the expected shape; the other
  // dimensions are right, so only the frame count can cause the refusal.
  History history(model->num_bins(), model->config().df_order + 1);
  EXPECT_DEATH(net.forward(*arenas, history.view()), "Unexpected network input shape \\[1, 2, 33, 6\\]");
}

// ---- the builder ----

TEST(EnhancementNetBuild, FrameRangesAndSpectrumScale) {
  struct Case {
    std::size_t order, df_lookahead, conv_lookahead, kernel_time;
    std::size_t input_start, input_end, target_start;
  };
  // The rows follow target = order - df_lookahead - 1, input end = target + conv_lookahead + 1 and
  // input start = end - kernel_time. For {5, 2, 2, 3} that is target 2, end 5 and start 2. The
  // last row puts the target at frame 0, the oldest one.
  for (const Case& t : {Case{5, 2, 2, 3, 2, 5, 2}, Case{5, 1, 0, 2, 2, 4, 3}, Case{3, 0, 0, 3, 0, 3, 2},
                        Case{4, 3, 1, 1, 1, 2, 0}}) {
    NetworkConfig c;
    c.df_order = t.order;
    c.df_lookahead = t.df_lookahead;
    c.conv_lookahead = t.conv_lookahead;
    c.input_conv_kernel = {t.kernel_time, 3};
    const auto input = zubrik::custom_layers::input_frame_range(c);
    const auto target = zubrik::custom_layers::target_frame_range(c);
    EXPECT_EQ(input.start, t.input_start);
    EXPECT_EQ(input.end, t.input_end);
    EXPECT_EQ(target.start, t.target_start);
    EXPECT_EQ(target.end, t.target_start + 1);
  }
  NetworkConfig c;
  c.fft_size = 320;
  c.hop_size = 160;
  // The scale is 2 * hop / fft^2: here 320 / 102400 = 0.003125, and for the second pair 960 /
  // 921600.
  EXPECT_EQ(zubrik::custom_layers::spectrum_scale(c), 0.003125f);
  c.fft_size = 960;
  c.hop_size = 480;
  EXPECT_EQ(zubrik::custom_layers::spectrum_scale(c), 960.0f / 921600.0f);
  EXPECT_FLOAT_EQ(zubrik::custom_layers::spectrum_scale(c), 0.0010416667f);
}

struct BuildFailure {
  const char* name;
  // Gets a copy of the configuration but the model's own records, so a case can make the two
  // disagree from either side.
  std::function<void(NetworkConfig&, NetworkDefinition&)> change;
  const char* message;  // regular expression
};

void PrintTo(const BuildFailure& c, std::ostream* os) { *os << c.name; }

class EnhancementNetBuildDeathTest : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(EnhancementNetBuildDeathTest, RefusesTheModel) {
  auto model = make_model(small_model(), mw::WeightSource::random(11));
  NetworkConfig config = model->config();
  // The change runs outside EXPECT_DEATH, so a crash in the change itself cannot pass for the
  // expected refusal.
  GetParam().change(config, model->network());
  EXPECT_DEATH({ EnhancementNet net(config, model->network()); }, GetParam().message);
}

const char* const TRANSPOSED = "not implemented: Transposed upsampling convolution not supported yet";

Tensor owned(std::initializer_list<std::size_t> shape) { return Tensor::owned(shape); }

// Some cases carry two faults at once. Their message names the one that must be reported, which
// pins the order of the builder's checks; moving a check can fail them even though the model is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnhancementNetBuildDeathTest,
    ::testing::Values(
        BuildFailure{"Transposed", [](NetworkConfig& c, NetworkDefinition&) { c.upsample = zubrik::custom_layers::UpsampleConv::Transposed; },
                     TRANSPOSED},
        // erb_gru is built before the up-sampling kind is judged ...
        BuildFailure{"TransposedAfterErbGru",
                     [](NetworkConfig& c, NetworkDefinition& d) {
                       c.upsample = zubrik::custom_layers::UpsampleConv::Transposed;
                       d.erb_gru.gru.layers[1]->bias_hh.reset();
                     },
                     "GRU layer was configured with bias but no hidden-hidden bias was provided"},
        // ... and the decoder convolutions after it.
        BuildFailure{"TransposedBeforeDecoder",
                     [](NetworkConfig& c, NetworkDefinition& d) {
                       c.upsample = zubrik::custom_layers::UpsampleConv::Transposed;
                       d.erb_decode3.pointwise.reset();
                     },
                     TRANSPOSED},
        BuildFailure{"MissingUpsamplePointwise",
                     [](NetworkConfig&, NetworkDefinition& d) { d.erb_decode1.pointwise.reset(); },
                     "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"},
        BuildFailure{"MissingPointwise", [](NetworkConfig&, NetworkDefinition& d) { d.df_conv1.pointwise.reset(); },
                     "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        BuildFailure{"MissingGroup", [](NetworkConfig&, NetworkDefinition& d) { d.df_output.layers[3].reset(); },
                     "Item should exist"},
        BuildFailure{"MissingOutputProjection", [](NetworkConfig&, NetworkDefinition& d) { d.erb_gru.output.reset(); },
                     "No weights provided for output GroupedLinear layer"},
        BuildFailure{"LinearWeightShape",
                     [](NetworkConfig&, NetworkDefinition& d) { d.df_output.layers[3]->weight = owned({4, 14}); },
                     "Model tensor df_output.layers\\[3\\].weight has shape \\[4, 14\\], but the network "
                     "configuration implies \\[4, 15\\]"},
        BuildFailure{"NormShape",
                     [](NetworkConfig&, NetworkDefinition& d) { d.erb_conv1.norm->running_var = owned({7}); },
                     "Model tensor erb_conv1.norm.running_var has shape \\[7\\], but the network configuration "
                     "implies \\[8\\]"},
        BuildFailure{"GruWeightShape",
                     [](NetworkConfig&, NetworkDefinition& d) { d.df_gru.gru.layers[1]->weight_hh = owned({16, 16}); },
                     "Model tensor df_gru.gru.layers\\[1\\].weight_hh has shape \\[16, 16\\], but the network "
                     "configuration implies \\[16, 48\\]"},
        // A third layer fails on the count only after the first two are judged.
        BuildFailure{"ThreeLayersOneIncomplete",
                     [](NetworkConfig& c, NetworkDefinition& d) {
                       c.erb_gru_layers = 3;
                       d.erb_gru.gru.layers[1]->bias_hh.reset();
                     },
                     "GRU layer was configured with bias but no hidden-hidden bias was provided"},
        BuildFailure{"ThreeLayers", [](NetworkConfig& c, NetworkDefinition&) { c.erb_gru_layers = 3; },
                     "SqueezedGru supports at most 2 GRU layers, configured with 3"},
        BuildFailure{"UpsampleNormShape",
                     [](NetworkConfig&, NetworkDefinition& d) { d.erb_decode2.norm.bias = owned({8}); },
                     "Model tensor erb_decode2.norm.bias has shape \\[8\\], but the network configuration implies "
                     "\\[16\\]"},
        BuildFailure{"ConfigDisagreesWithRecords", [](NetworkConfig& c, NetworkDefinition&) { c.conv_channels = 16; },
                     "Model tensor erb_conv0.conv.weight has shape \\[8, 9\\], but the network configuration implies "
                     "\\[16, 9\\]"},
        BuildFailure{"InverseShape",
                     [](NetworkConfig&, NetworkDefinition& d) { d.erb_inverse = owned({8, 32}); },
                     "Model tensor erb_inverse has shape \\[8, 32\\], but the network configuration implies "
                     "\\[8, 33\\]"},
        BuildFailure{"StridedTensor",
                     [](NetworkConfig&, NetworkDefinition& d) {
                       // The right shape over the right elements, but column-major.
                       Tensor& w = d.df_embedding.layers[0]->weight;
                       // The sizes are read first because w is replaced on the next line. Element
                       // (r, c) then lies at r + c * rows; for 2 x 3 the last one is 1 + 2 * 2 =
                       // 5, still inside the 6 elements, so only the layout is wrong.
                       const std::size_t rows = w.dim(0), cols = w.dim(1), n = w.len();
                       w = Tensor::borrowed_strided(w.data(), n, 2, {1, 1, rows, cols}, {n, n, 1, rows});
                     },
                     "Model tensor df_embedding.layers\\[0\\].weight must lie contiguously"},
        BuildFailure{"TargetFrameOutsideHistory",
                     [](NetworkConfig& c, NetworkDefinition&) {
                       // Raising both lookaheads by the same amount leaves the input range at [2,
                       // 5), which is valid. Only the target, 5 - 5 - 1 = -1, falls outside the
                       // history, so the target check has to be the one that refuses.
                       c.df_lookahead = 5;
                       c.conv_lookahead = 5;
                     },
                     "Unsupported target frame: df_lookahead 5 needs more than 5 history frames"},
        BuildFailure{"InputFramesPastTheNewest", [](NetworkConfig& c, NetworkDefinition&) { c.conv_lookahead = 3; },
                     "Unsupported input frame range \\[3, 6\\) over 5 history frames"},
        BuildFailure{"InputFramesBeforeTheOldest",
                     [](NetworkConfig& c, NetworkDefinition&) { c.input_conv_kernel = {6, 3}; },
                     "Unsupported input frame range \\[-1, 5\\) over 5 history frames"},
        BuildFailure{"BandsNotAMultipleOfFour", [](NetworkConfig& c, NetworkDefinition&) { c.erb_bands = 6; },
                     "erb_bands must be a positive multiple of 4"},
        BuildFailure{"OddDeepFilterBins", [](NetworkConfig& c, NetworkDefinition&) { c.df_bins = 5; },
                     "df_bins must be positive and even"},
        BuildFailure{"GroupsDoNotDivide", [](NetworkConfig& c, NetworkDefinition&) { c.linear_groups = 3; },
                     "linear_groups 3 must lie in 1..8 and divide"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
