/*
 * Decodes definition sections and checks the values, the count of bytes consumed and the exact
 * error. Inputs without a network are hand-written varints, mostly scalars() plus a tail; inputs
 * with a network come from encode_small() and are decoded against a Region holding the tensor
 * bytes. Decoded tensors point into that region, so it has to outlive the checks on them. The
 * tensor decode context is shared between decodes: it must be empty again after a success or a
 * failure, because a decode that starts while one is installed dies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "nrvmodel/deserialization/definition.hpp"
#include "nrvmodel/deserialization/records.hpp"
#include "nrvmodel/tests/support.hpp"
#include "tools/model_writer/byte_writer.hpp"
#include "zubrik/arena/allocation.hpp"

namespace nrvmodel::deserialization {
namespace {

using tools::model_writer::ByteWriter;
using tools::model_writer::VarintForm;
using E = DecodeError;
using Bytes = std::vector<std::uint8_t>;
namespace mw = tools::model_writer;

// The six scalars and the network index.
ByteWriter scalars(std::uint32_t network, VarintForm sample_rate_form = VarintForm::Shortest) {
  ByteWriter w;
  w.varint(10240);
  w.varint(80832);
  w.varint(180608);
  // The form is adjustable here because sample_rate is a u32 field: a u64 marker in front of 16000
  // is refused although the value would fit.
  w.varint(16000, sample_rate_form);
  w.varint(161);
  w.varint(2);
  w.varint(network);
  return w;
}

// Without a data argument the region is an empty vector, whose pointer may be null, with length 0.
// That is enough for definitions that fail or end before a tensor is read.
DecodeResult<DecodedModelDefinition> decode(const Bytes& def, const Bytes& data = {}) {
  return decode_model_definition(def.data(), def.size(), data.data(), data.size());
}

TEST(Definition, SixScalarsAndNoNetworkDecodeToAModelWithoutNetwork) {
  const Bytes def = scalars(0).take();
  const auto d = decode(def);
  ASSERT_TRUE(d.ok()) << d.error();
  // The section stops right after the network index, so a full count here shows that the two
  // missing optionals are not an error and add nothing to consumed.
  EXPECT_EQ(d->consumed, def.size());
  const ModelDefinition& m = d->definition;
  EXPECT_EQ(m.persistent_arena_bytes, 10240u);
  EXPECT_EQ(m.stack_arena_bytes, 80832u);
  EXPECT_EQ(m.heap_arena_bytes, 180608u);
  EXPECT_EQ(m.sample_rate, 16000u);
  EXPECT_EQ(m.num_bins, 161u);
  EXPECT_EQ(m.delay_hops, 2u);
  EXPECT_EQ(m.model.kind, ModelNetwork::Kind::NoNetwork);
  EXPECT_EQ(m.model.network, nullptr);
  EXPECT_FALSE(m.default_enhancement_level.has_value());
  EXPECT_FALSE(m.speech_gate_blend.has_value());
}

// When error is set, the loop compares the error alone and ignores level, blend and unread.
struct TailCase {
  const char* label;
  Bytes tail;  // after the network index
  std::optional<float> level;
  std::optional<float> blend;
  std::optional<DecodeError> error;
  // Bytes at the end of the tail that consumed must not include.
  std::size_t unread = 0;
};

// Four bytes, lowest first: 0.6f becomes 9a 99 19 3f, and the case "level cut after two bytes"
// holds the first two of them.
Bytes f32(float v) {
  ByteWriter w;
  w.f32_le(v);
  return w.take();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Definition, OptionalValuesAreReadOnlyWhileBytesRemain) {
  // Each optional is a tag byte, 0 or 1, followed by four value bytes when the tag is 1.
  // UnexpectedEnd carries how many bytes are missing: tag 1 with nothing behind it lacks 4, with
  // two value bytes it lacks 2. UnexpectedVariant carries the lowest and highest accepted tag and
  // then the one found, here 0, 1 and 2.
  const std::vector<TailCase> cases = {
      {"nothing after the index", {}, std::nullopt, std::nullopt, std::nullopt},
      {"ends before speech_gate_blend", cat({{1}, f32(0.6f)}), 0.6f, std::nullopt, std::nullopt},
      {"level absent, then the end", {0}, std::nullopt, std::nullopt, std::nullopt},
      {"level absent, blend present", cat({{0, 1}, f32(0.3f)}), std::nullopt, 0.3f, std::nullopt},
      {"both present", cat({{1}, f32(1.5f), {1}, f32(-2.0f)}), 1.5f, -2.0f, std::nullopt},
      {"a byte after both is left unread", {0, 0, 7}, std::nullopt, std::nullopt, std::nullopt, 1},
      {"level tag without its value", {1}, {}, {}, E::UnexpectedEnd{4}},
      {"level cut after two bytes", {1, 0x9a, 0x99}, {}, {}, E::UnexpectedEnd{2}},
      {"blend cut after three bytes", {0, 1, 0, 0, 0}, {}, {}, E::UnexpectedEnd{1}},
      {"level tag 2", {2}, {}, {}, E::UnexpectedVariant{"optional<f32>", 0, 1, 2}},
  };
  for (const auto& c : cases) {
    const Bytes def = cat({scalars(0).take(), c.tail});
    const auto d = decode(def);
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.label;
      EXPECT_EQ(d.error(), *c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.label << ": " << d.error();
    EXPECT_EQ(d->definition.default_enhancement_level, c.level) << c.label;
    EXPECT_EQ(d->definition.speech_gate_blend, c.blend) << c.label;
    // The decoder leaves surplus bytes to its caller instead of failing: for the tail {0, 0, 7}
    // both tags are read and consumed is one less than the size. The file parser is what turns
    // such a rest into an error.
    EXPECT_EQ(d->consumed, def.size() - c.unread) << c.label;
  }
}

TEST(Definition, NetworkIndexAndIntegerWidthsAreChecked) {
  // Indices 0 to 2 are accepted, so 3 is the first one outside the range.
  EXPECT_EQ(decode(scalars(3).take()).error(), DecodeError(E::UnexpectedVariant{"ModelNetwork", 0, 2, 3}));
  EXPECT_EQ(decode(scalars(0, VarintForm::U64).take()).error(),
            DecodeError(E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U64}));

  // The same marker is fine for a usize field.
  ByteWriter w;
  w.varint(5120, VarintForm::U64);
  // Continues after persistent_arena_bytes: stack 1, heap 2, sample rate 48000, 481 bins, delay 0
  // and network index 0.
  for (std::uint64_t v : {1, 2, 48000, 481, 0, 0}) w.varint(v);
  const auto d = decode(w.take());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->definition.persistent_arena_bytes, 5120u);
}

// A small network's definition section and data region, as the writer lays them out.
struct Encoded {
  mw::ModelDescription model;
  mw::EncodedDefinition def;
  Bytes data;
  std::size_t config_start;  // offset of the NetworkConfig in the section
};

Encoded encode_small(mw::NetworkKind kind = mw::NetworkKind::Network1) {
  Encoded e;
  e.model = testing::small_network();
  e.model.network = kind;
  // The section is encoded first because make_data_region takes it as input along with the model.
  e.def = std::move(mw::encode_definition(e.model).value());
  e.data = mw::make_data_region(e.model, e.def, mw::WeightSource::random(3));
  ByteWriter head;
  // Repeats the seven varints that precede the NetworkConfig, purely to measure them. The last one
  // stands for the network index; index 2 is also a single byte, so the offset holds for both
  // network kinds.
  for (std::uint64_t v : {e.model.persistent_arena_bytes, e.model.stack_arena_bytes, e.model.heap_arena_bytes,
                          std::uint64_t{e.model.sample_rate}, std::uint64_t{e.model.num_bins},
                          std::uint64_t{e.model.delay_hops}, std::uint64_t{1}}) {
    head.varint(v);
  }
  e.config_start = head.size();
  return e;
}

// The data region at a 64-byte-aligned address.
struct Region {
  explicit Region(const Bytes& bytes) : buffer(bytes) {}
  mw::AlignedBuffer buffer;
};

TEST(Definition, NetworkDecodesWithItsConfigurationAndEveryTensorInPlace) {
  // Both kinds go through identical checks, so they must share one layout of configuration and
  // tensors and differ in the index alone.
  for (auto kind : {mw::NetworkKind::Network1, mw::NetworkKind::Network2}) {
    const Encoded e = encode_small(kind);
    const Region region(e.data);
    const auto d = decode_model_definition(e.def.bytes.data(), e.def.bytes.size(), region.buffer.data(),
                                           region.buffer.size());
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->consumed, e.def.bytes.size());
    const ModelDefinition& m = d->definition;
    EXPECT_EQ(static_cast<std::uint32_t>(m.model.kind), static_cast<std::uint32_t>(kind));
    ASSERT_NE(m.model.network, nullptr);
    // Fields not assigned below, such as upsample and the output activations, keep the defaults of
    // NetworkConfig.
    zubrik::custom_layers::NetworkConfig want;
    want.fft_size = 64;
    want.hop_size = 32;
    want.erb_bands = 8;
    want.df_bins = 8;
    want.df_order = 3;
    want.df_lookahead = 1;
    want.conv_lookahead = 1;
    want.input_conv_kernel = {2, 3};
    want.conv_kernel = {1, 3};
    want.conv_channels = 8;
    want.separable_convs = true;
    want.emb_hidden = 16;
    want.enc_gru_layers = 1;
    want.erb_gru_layers = 2;
    want.df_gru_layers = 1;
    want.linear_groups = 2;
    testing::expect_config(m.model.network->config, want);
    EXPECT_EQ(m.default_enhancement_level, 0.25f);
    EXPECT_EQ(m.speech_gate_blend, 0.5f);

    const auto tensors = testing::tensors_in_file_order(*m.model.network);
    // The two lists are paired by index below, so a differing count has to stop the test here.
    ASSERT_EQ(tensors.size(), e.def.tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      const auto& spec = e.def.tensors[i];
      // Comparing addresses instead of contents shows that the tensor is a view into the region at
      // the offset the writer chose, not a copy.
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(tensors[i]->data()),
                region.buffer.data() + spec.region_offset)
          << spec.name;
      EXPECT_EQ(std::vector<std::size_t>(tensors[i]->shape().begin(), tensors[i]->shape().end()), spec.shape)
          << spec.name;
      EXPECT_TRUE(tensors[i]->is_contiguous()) << spec.name;
    }
  }
}

TEST(Definition, ConfigurationFieldsRefuseOutOfRangeValues) {
  const Encoded e = encode_small();
  const Region region(e.data);
  // Offsets within the config of the small network, where every earlier field is one byte.
  const std::size_t separable = e.config_start + 12;
  const std::size_t upsample = separable + 1;
  // The 12 bytes before separable_convs are seven single values, two kernels of two and
  // conv_channels. From upsample, 6 steps over its own byte and the five sizes emb_hidden to
  // linear_groups. A field that grows past one byte or moves would shift these offsets.
  const std::size_t erb_activation = upsample + 6;
  struct Case {
    const char* label;
    std::size_t offset;
    std::uint8_t value;
    std::optional<DecodeError> error;
  };
  // The accepted neighbours stand beside the refused values to pin the upper limit: activation 3
  // decodes and 4 does not.
  const Case cases[] = {
      {"separable_convs byte 2", separable, 2, E::InvalidBooleanValue{2}},
      {"upsample 2", upsample, 2, E::UnexpectedVariant{"UpsampleConv", 0, 1, 2}},
      {"upsample 1 (Transposed) decodes", upsample, 1, std::nullopt},
      {"activation 4", erb_activation, 4, E::UnexpectedVariant{"Activation", 0, 3, 4}},
      {"activation 3 decodes", erb_activation, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one changed byte does not carry over into the next.
    Bytes def = e.def.bytes;
    def[c.offset] = c.value;
    const auto d = decode_model_definition(def.data(), def.size(), region.buffer.data(), region.buffer.size());
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.label;
      EXPECT_EQ(d.error(), *c.error) << c.label;
    } else {
      ASSERT_TRUE(d.ok()) << c.label << ": " << d.error();
    }
  }
  // No byte for the boolean at all.
  const Bytes cut(e.def.bytes.begin(), e.def.bytes.begin() + static_cast<std::ptrdiff_t>(separable));
  // No data region is passed, since the decoder runs out of bytes inside the configuration, before
  // it gets to a tensor.
  EXPECT_EQ(decode(cut).error(), DecodeError(E::UnexpectedEnd{1}));
}

TEST(Definition, FailureInTheLastRecordClearsTheContextAndAllowsTheNextDecode) {
  const Encoded e = encode_small();
  const Region region(e.data);
  // erb_inverse ends at the end of the data region: four bytes less put it outside.
  const auto failed = decode_model_definition(e.def.bytes.data(), e.def.bytes.size(), region.buffer.data(),
                                              region.buffer.size() - 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), DecodeError(E::Other{TENSOR_OFFSETS_OUTSIDE}));
  // The failing path has to clear the context too; if it stayed installed, the decode below would
  // abort the process instead of returning a result.
  EXPECT_FALSE(zubrik::arena::TensorDecodeContext::current().has_value());

  const auto again = decode_model_definition(e.def.bytes.data(), e.def.bytes.size(), region.buffer.data(),
                                             region.buffer.size());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(zubrik::arena::TensorDecodeContext::current().has_value());
}

TEST(Definition, EveryTruncationFailsCleanlyOrEndsAtAnOptionalBoundary) {
  const Encoded e = encode_small();
  const Region region(e.data);
  const std::size_t full = e.def.bytes.size();
  // Ten bytes are two tags of one byte and two values of four. A cut at network_end leaves both
  // optionals absent, and one at network_end + 5 keeps the level and drops the blend.
  const std::size_t network_end = full - 10;  // two present f32 optionals follow the network
  for (std::size_t cut = 0; cut < full; ++cut) {
    const auto d = decode_model_definition(e.def.bytes.data(), cut, region.buffer.data(), region.buffer.size());
    // Checked before the result and with ASSERT, because a context left behind would kill the next
    // round of the loop.
    ASSERT_FALSE(zubrik::arena::TensorDecodeContext::current().has_value()) << cut;
    if (cut == network_end || cut == network_end + 5) {
      ASSERT_TRUE(d.ok()) << cut << ": " << d.error();
      EXPECT_EQ(d->consumed, cut);
      EXPECT_EQ(d->definition.default_enhancement_level.has_value(), cut == network_end + 5);
      EXPECT_FALSE(d->definition.speech_gate_blend.has_value());
    } else {
      ASSERT_FALSE(d.ok()) << cut;
      // A cut anywhere else must be reported as missing bytes and not as some other error:
      // network_end + 1, for example, leaves a level tag without its value.
      EXPECT_NE(d.error().as<E::UnexpectedEnd>(), nullptr) << cut << ": " << d.error();
    }
  }
}

TEST(DefinitionDeathTest, DecodingWhileAContextIsInstalledIsABrokenInvariant) {
  const Bytes def = scalars(0).take();
  // The statement runs in a child process, so the outer context does not reach the other tests.
  // The definition has no network, which shows that the check comes with the decode itself and
  // does not wait for a first tensor.
  EXPECT_DEATH(
      {
        const zubrik::arena::TensorDecodeScope outer(zubrik::arena::DataRegion{nullptr, 0});
        (void)decode(def);
      },
      "tensor decode context already in use");
}

}  // namespace
}  // namespace nrvmodel::deserialization
