/*
 * Checks the model writer from its smallest piece up to whole files. The first tests compare
 * integer encodings and ERB matrices with expected values or properties. The later ones start from
 * small(), change a few fields, call write_model and inspect the result, mostly by reading tensors
 * back out of the written bytes through values(). Nothing is shared between tests, since each
 * builds its own description and file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "tools/model_writer/byte_writer.hpp"
#include "tools/model_writer/erb.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "tools/model_writer/small_models.hpp"

namespace tools::model_writer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The form is a lower limit on width, not a fixed width. Values up to 250 take one byte under
// Shortest; otherwise a marker of 251, 252 or 253 announces 2, 4 or 8 little-endian bytes. So
// 0x10000 with U16 does not fit two bytes and becomes 252, 0, 0, 1, 0.
TEST(ByteWriter, VarintFormIsTheNarrowestThatHoldsTheValue) {
  struct Case {
    std::uint64_t value;
    VarintForm form;
    Bytes expected;
  };
  const Case cases[] = {
      {7, VarintForm::Shortest, {7}},
      {250, VarintForm::Shortest, {250}},
      {251, VarintForm::Shortest, {251, 251, 0}},
      {7, VarintForm::U16, {251, 7, 0}},
      {7, VarintForm::U32, {252, 7, 0, 0, 0}},
      {0x10000, VarintForm::U16, {252, 0, 0, 1, 0}},
      {0x100000000, VarintForm::U32, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
      {1, VarintForm::U64, {253, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ByteWriter w;
    w.varint(c.value, c.form);
    EXPECT_EQ(w.data(), c.expected) << c.value;
  }
}

struct ErbCase {
  std::uint32_t sample_rate;
  std::size_t bins;
  std::size_t bands;
};

TEST(Erb, BandsCoverEveryBinOnceAndWidenWithFrequency) {
  // With 32 bins for 32 bands the only valid answer is one bin per band; 40 bins for 32 bands
  // leaves just eight to spread.
  const ErbCase cases[] = {{16000, 161, 32}, {48000, 481, 32}, {16000, 33, 8},
                           {8000, 32, 32},   {48000, 40, 32},  {44100, 1025, 24}};
  for (const auto& c : cases) {
    const auto widths = erb_band_widths(c.sample_rate, c.bins, c.bands);
    ASSERT_EQ(widths.size(), c.bands);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), c.bins);
    for (std::size_t i = 0; i < widths.size(); ++i) {
      EXPECT_GE(widths[i], 1u);
      if (i > 0) {
        EXPECT_GE(widths[i], widths[i - 1]);
      }
    }
    // Strict growth is asked only where there are bins to spare: 33 bins for 8 bands qualifies,
    // while 32 for 32 must give equal widths.
    if (c.bins > 2 * c.bands) {
      EXPECT_GT(widths.back(), widths.front()) << c.bins;
    }

    // The two matrices are stored transposed to each other: the filterbank by bin and then band,
    // the inverse by band and then bin.
    const auto fb = erb_filterbank(widths);
    const auto inv = erb_inverse(widths);
    ASSERT_EQ(fb.size(), c.bins * c.bands);
    ASSERT_EQ(inv.size(), c.bins * c.bands);
    // A flat power spectrum of 3 averages to 3 in every band and spreads back to 3.
    for (std::size_t e = 0; e < c.bands; ++e) {
      float band = 0.0f;
      for (std::size_t b = 0; b < c.bins; ++b) band += 3.0f * fb[b * c.bands + e];
      // The weights of a band are fractions that add up to 1 only within rounding, hence the
      // tolerance.
      EXPECT_NEAR(band, 3.0f, 1e-5f);
    }
    for (std::size_t b = 0; b < c.bins; ++b) {
      float gain = 0.0f;
      int nonzero = 0;
      for (std::size_t e = 0; e < c.bands; ++e) {
        gain += inv[e * c.bins + b];
        nonzero += fb[b * c.bands + e] != 0.0f;
        EXPECT_EQ(inv[e * c.bins + b] != 0.0f, fb[b * c.bands + e] != 0.0f);
      }
      // Exact equality holds because each bin belongs to one band, so its gain is a single entry
      // of 1 plus zeros.
      EXPECT_EQ(gain, 1.0f);
      EXPECT_EQ(nonzero, 1);
    }
  }
}

TEST(Erb, LowBandsOfA16kHzModelAreSingleBins) {
  const auto widths = erb_band_widths(16000, 161, 32);
  // At 50 Hz per bin the lowest ERB bands are narrower than a bin.
  EXPECT_EQ(widths[0], 1u);
  EXPECT_EQ(widths[1], 1u);
  // An even split would give about 161 / 32 = 5 bins, so more than 10 shows real widening at the
  // top.
  EXPECT_GT(widths[31], 10u);
}

// Gives the tests an odd, short filter: order 3 with lookahead 1 has one tap on either side of the
// target. The persistent arena is computed last because it depends on the edited configuration.
ModelDescription small() {
  ModelDescription m = small_model();
  m.name = "writer-test";
  auto& c = m.config;
  c.df_bins = 8;
  c.df_order = 3;
  c.df_lookahead = 1;
  c.linear_groups = 2;
  m.persistent_arena_bytes = recurrent_state_bytes(c);
  return m;
}

// Returns a view into the file's own bytes, so the WrittenModel must outlive the span. Tensor
// offsets count from data_offset, not from the start of the file. An unknown name records a test
// failure and yields an empty span.
std::span<const float> values(const WrittenModel& w, const std::string& name) {
  for (const auto& t : w.tensors) {
    if (t.name == name) {
      return {reinterpret_cast<const float*>(w.bytes.data() + w.layout.data_offset + t.region_offset),
              t.elements};
    }
  }
  ADD_FAILURE() << "no tensor " << name;
  return {};
}

TEST(WeightSources, PlaceholderPassesTheTargetTapAndOpensTheMask) {
  const WrittenModel w = std::move(write_model(small(), WeightSource::placeholder()).value());
  // df_order 3, df_lookahead 1: target tap 1, real part at channel 2.
  const auto df_bias = values(w, "df_pathway.norm.bias");
  // Three taps with a real and an imaginary part each make 6 channels. The lone 1 multiplies the
  // target frame by 1 + 0i and the others by zero.
  ASSERT_EQ(df_bias.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(df_bias[i], i == 2 ? 1.0f : 0.0f) << i;
  EXPECT_EQ(values(w, "erb_mask_output.norm.bias")[0], 20.0f);
  // exp(-20) is about 2e-9, far below half the spacing of floats at 1 (about 6e-8), so the sigmoid
  // rounds to exactly 1 and the mask changes nothing.
  EXPECT_EQ(1.0f / (1.0f + std::exp(-20.0f)), 1.0f);
  for (const auto& t : w.tensors) {
    const auto v = values(w, t.name);
    if (t.role == TensorRole::NormScale || t.role == TensorRole::NormVariance) {
      for (float x : v) ASSERT_EQ(x, 1.0f) << t.name;
    } else if (t.role != TensorRole::ErbFilterbank && t.role != TensorRole::ErbInverse &&
               t.name != "df_pathway.norm.bias" && t.name != "erb_mask_output.norm.bias") {
      for (float x : v) ASSERT_EQ(x, 0.0f) << t.name;
    }
  }
}

TEST(WeightSources, RandomIsReproducibleAndStaysInItsRanges) {
  const WrittenModel a = std::move(write_model(small(), WeightSource::random(11)).value());
  const WrittenModel b = std::move(write_model(small(), WeightSource::random(11)).value());
  const WrittenModel c = std::move(write_model(small(), WeightSource::random(12)).value());
  // Whole files are compared, so the same seed must also reproduce the header and the definition,
  // not just the weights.
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_NE(a.bytes, c.bytes);
  for (const auto& t : a.tensors) {
    const auto v = values(a, t.name);
    float lo = 0.0f;
    float hi = 0.0f;
    switch (t.role) {
      case TensorRole::NormScale:
      case TensorRole::NormVariance:
        lo = 0.5f;
        hi = 1.5f;
        break;
      case TensorRole::NormShift:
      case TensorRole::NormMean:
        lo = -0.1f;
        hi = 0.1f;
        break;
      case TensorRole::ErbFilterbank:
      case TensorRole::ErbInverse:
        lo = 0.0f;
        hi = 1.0f;
        break;
      default:
        // The remaining weights lie within one over the root of the fan-in: 9 gives about 0.333
        // either way, 16 gives 0.25.
        hi = 1.0f / std::sqrt(static_cast<float>(t.fan_in));
        lo = -hi;
    }
    // Both start at the opposite end of the range so that the first value read replaces them.
    float seen_lo = hi;
    float seen_hi = lo;
    for (float x : v) {
      ASSERT_GE(x, lo) << t.name;
      ASSERT_LE(x, hi) << t.name;
      seen_lo = std::min(seen_lo, x);
      seen_hi = std::max(seen_hi, x);
    }
    // Short tensors could fall into one half by chance; 16 even draws do so for a given half once
    // in 65536. The ERB matrices are left out because they are computed, not drawn, and hold
    // mostly zeros.
    if (v.size() >= 16 && t.role != TensorRole::ErbFilterbank && t.role != TensorRole::ErbInverse) {
      EXPECT_LT(seen_lo, lo + 0.5f * (hi - lo)) << t.name;  // actually spread over the range
      EXPECT_GT(seen_hi, lo + 0.5f * (hi - lo)) << t.name;
    }
  }
  // Fan-in: in/groups * kernel for convolutions, the hidden size for GRU weights.
  const std::map<std::string, std::size_t> fan_in = {
      {"erb_conv0.conv.weight", 9}, {"erb_conv1.pointwise.weight", 8}, {"enc_gru.gru.0.weight_hh", 16}};
  // The 9 is one input channel times the 3 by 3 input kernel, the 8 is the channel count under a 1
  // by 1 kernel, and the 16 is emb_hidden.
  for (const auto& t : a.tensors) {
    if (fan_in.count(t.name) != 0) {
      EXPECT_EQ(t.fan_in, fan_in.at(t.name)) << t.name;
    }
  }
}

TEST(WeightSources, AdjustSeesEveryTensorAfterItsFill) {
  WeightSource source = WeightSource::placeholder();
  std::size_t calls = 0;
  // The placeholder fill leaves this weight at 0, so finding 42 in the file shows that the hook
  // ran after the fill and that its span is what gets written.
  source.adjust = [&](const TensorSpec& t, std::span<float> v) {
    ++calls;
    if (t.name == "erb_conv0.conv.weight") v[0] = 42.0f;
  };
  const WrittenModel w = std::move(write_model(small(), source).value());
  EXPECT_EQ(calls, w.tensors.size());
  EXPECT_EQ(values(w, "erb_conv0.conv.weight")[0], 42.0f);
}

TEST(Layout, TensorsArePackedOn64ByteBoundariesUpToTheEndOfTheFile) {
  ModelDescription m = small();
  // Biases add short tensors: 8 floats take 32 bytes, so the one after must skip to the next
  // boundary.
  m.conv_bias = true;
  const WrittenModel w = std::move(write_model(m, WeightSource::random(1)).value());
  std::size_t next = 0;
  for (const auto& t : w.tensors) {
    // Rounds the previous end up to a multiple of 64: 32 becomes 64, and 64 stays 64.
    EXPECT_EQ(t.region_offset, (next + 63) / 64 * 64) << t.name;
    next = t.region_offset + 4 * t.elements;
  }
  // Padding goes only between tensors, so the last one ends the file.
  EXPECT_EQ(w.layout.data_offset + next, w.bytes.size());
  EXPECT_EQ(w.layout.data_offset % 64, 0u);
  EXPECT_EQ(values(w, "erb_conv1.pointwise.bias").size(), 8u);
}

TEST(Layout, NoNetworkHasNoTensorsAndEndsAfterItsDefinition) {
  ModelDescription m = small();
  m.network = NetworkKind::NoNetwork;
  m.default_enhancement_level = 0.0f;
  const WrittenModel w = std::move(write_model(m, WeightSource::placeholder()).value());
  EXPECT_TRUE(w.tensors.empty());
  // The data region is empty, so its offset equals the file size.
  EXPECT_EQ(w.layout.data_offset, w.bytes.size());
}

TEST(Layout, ConfigurationsThatCannotBeWrittenAreRefused) {
  const std::pair<const char*, std::function<void(ModelDescription&)>> cases[] = {
      {"nine groups", [](ModelDescription& m) { m.config.linear_groups = 9; }},
      {"three GRU layers", [](ModelDescription& m) { m.config.df_gru_layers = 3; }},
      {"more bands than bins", [](ModelDescription& m) { m.config.erb_bands = 34; }},
      {"groups not dividing a size", [](ModelDescription& m) { m.config.linear_groups = 3; }},
  };
  for (const auto& [label, edit] : cases) {
    // Every case edits a fresh description, so a refusal comes from that edit alone. For instance
    // 34 bands exceed the 33 bins, and 3 groups do not divide the hidden size of 16.
    ModelDescription m = small();
    edit(m);
    EXPECT_FALSE(write_model(m, WeightSource::placeholder()).ok()) << label;
  }
}

TEST(Container, HeaderCrcBoundTweaksOnlyTheNameTail) {
  ModelDescription m = small();
  m.network = NetworkKind::NoNetwork;
  ContainerOptions o;
  // A bound of 65536 asks for a checksum whose upper 16 bits are zero. The writer gets there by
  // altering the last six characters of the name, so the fixed U32 form still takes five bytes.
  o.header_crc32_below = 65536;
  o.header_crc32_form = VarintForm::U32;
  const WrittenModel w = std::move(write_model(m, WeightSource::placeholder(), o).value());
  const std::string name(reinterpret_cast<const char*>(w.bytes.data() + 9), m.name.size());
  // Only the head is compared: of "writer-test", "write" must survive.
  EXPECT_EQ(name.substr(0, m.name.size() - 6), m.name.substr(0, m.name.size() - 6));
  // The 5-byte header_crc32 is the header's last field.
  const std::uint8_t* field = w.bytes.data() + 2 + w.layout.header_len - 5;
  EXPECT_EQ(field[0], 252);
  // After the marker come the value's bytes, lowest first, so bytes 3 and 4 are the upper half
  // that the bound forces to zero.
  EXPECT_EQ(field[3], 0);
  EXPECT_EQ(field[4], 0);
}

}  // namespace
}  // namespace tools::model_writer
