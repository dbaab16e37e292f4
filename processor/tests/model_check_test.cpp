// Model creation refuses a model file that passes its checksums but cannot be
// run: each case is one of the writer's models (mostly the small one) with one field changed (either
// written so by the writer, or with one definition byte replaced and the file
// resealed, so that the tensors stay those of the unchanged model).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "processor/model_check.hpp"
#include "processor/tests/test_models.hpp"
#include "tools/model_writer/small_models.hpp"

namespace processor::testing {

using tools::model_writer::small_model;
using tools::model_writer::tiny_model;

namespace {

using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::UpsampleConv;
using zubrik::layers::Activation;

// Returns the definition alone, without the container around it, so that two descriptions can be
// compared byte by byte. A description that cannot be encoded is an error in the test case, not a
// refusal to be tested.
std::vector<std::uint8_t> definition_of(const mw::ModelDescription& m) {
  auto encoded = mw::encode_definition(m);
  NRV_ASSERT(encoded.ok(), "test model cannot be encoded");
  return encoded->bytes;
}

// The small model's file with the one definition byte where the changed
// description first differs replaced by the changed byte, resealed.
mw::AlignedBuffer with_field_of(const mw::ModelDescription& changed) {
  const mw::ModelDescription base = small_model();
  const auto before = definition_of(base);
  const auto after = definition_of(changed);
  std::size_t at = 0;
  while (at < before.size() && at < after.size() && before[at] == after[at]) ++at;
  // Also catches the case where one encoding is merely the beginning of the other, which leaves no
  // single byte to replace. Since only the first differing byte is carried over, a change used
  // here has to fit into that one byte.
  NRV_ASSERT(at < before.size() && at < after.size(), "the change alters no definition byte");
  // This first write serves only to learn the header's length, from which the position of the
  // definition follows.
  auto written = mw::write_model(base, mw::WeightSource::random(1));
  NRV_ASSERT(written.ok(), "small model cannot be written");
  // The definition begins after two bytes, the header and four more bytes. With a header of 40
  // bytes and a first difference at index 7, the byte replaced is 2 + 40 + 4 + 7 = 53.
  const std::size_t def_offset = 2 + written->layout.header_len + 4;
  mw::ContainerOptions options;
  options.overrides.push_back({def_offset + at, after[at], true});
  // Writes the base model again, not the changed one, with the same weight source, so the tensors
  // keep their shapes and contents.
  auto resealed = mw::write_model(base, mw::WeightSource::random(1), options);
  NRV_ASSERT(resealed.ok(), "small model cannot be written");
  return mw::AlignedBuffer(resealed->bytes);
}

// Here the tensors follow the description, so a file is consistent in itself and can only be
// refused for what it asks for.
mw::AlignedBuffer written(const mw::ModelDescription& m) { return mw::write_aligned(m, mw::WeightSource::random(1)); }

// The file is held as a function so that it is built when its test runs, not while the suite is
// being registered.
struct RefusalCase {
  const char* name;
  std::function<mw::AlignedBuffer()> file;
  const char* reason;  // the start of the refusal's text
};

// Gives gtest a readable label; otherwise it would print the struct as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// For a definition that contradicts its tensors: the change reaches the definition only.
mw::AlignedBuffer spliced(const std::function<void(mw::ModelDescription&)>& change) {
  mw::ModelDescription m = small_model();
  change(m);
  return with_field_of(m);
}

// For a value that is itself out of bounds or unsupported. The whole file is written from the
// changed description, by default starting from the small model.
mw::AlignedBuffer changed(const std::function<void(mw::ModelDescription&)>& change,
                          mw::ModelDescription m = small_model()) {
  change(m);
  return written(m);
}

class ModelRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Works in two stages. Parsing must succeed and the model check must give the expected reason;
// only then is the public call tried. That call returns the same code for damaged files, so on its
// own it could not show that the intended rule was the one that refused.
TEST_P(ModelRefusal, IsCode100WithItsReasonAndNoModel) {
  const mw::AlignedBuffer bytes = GetParam().file();
  auto parsed = nrvmodel::deserialization::parse_model_file(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.ok()) << "the checksums and the definition's encoding must stay valid";
  const auto refusal = model_refusal(parsed->definition);
  ASSERT_TRUE(refusal.has_value());
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the reason. The rest of the message stays free to change.
  EXPECT_EQ(refusal->rfind(GetParam().reason, 0), 0u) << *refusal;

  NrvModel* model = nullptr;
  EXPECT_EQ(nrv_model_create_from_buffer(&model, bytes.data(), bytes.size()), NRV_MODEL_INVALID);
  EXPECT_EQ(model, nullptr);
}

// The first four cases that disagree with tensors or filterbank are spliced; the others are
// written whole. Where a reason quotes a number, it is the changed value in decimal: 1 << 40 is
// 1099511627776 and 1 << 30 is 1073741824. Two cases start from another model, because their limit
// depends on its size as well as on the rate: the tiny one for a hop under one sample, and a large
// one for the work per second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelRefusal,
    ::testing::Values(
        RefusalCase{"BinsDisagreeWithTheFilterbank", [] { return spliced([](auto& m) { m.num_bins = 34; }); },
                    "Model has 34 bins but its ERB filterbank covers 33"},
        RefusalCase{"DeepFilterOrderDisagreesWithTheTensors",
                    [] { return spliced([](auto& m) { m.config.df_order = 4; }); },
                    "Model tensor df_pathway.conv.weight has shape"},
        RefusalCase{"ErbBandsNotAMultipleOfFour", [] { return spliced([](auto& m) { m.config.erb_bands = 6; }); },
                    "erb_bands must be a positive multiple of 4"},
        RefusalCase{"ChannelsDisagreeWithTheTensors",
                    [] { return spliced([](auto& m) { m.config.conv_channels = 16; }); },
                    "Model tensor erb_conv0.conv.weight has shape"},
        RefusalCase{"StackArenaTooSmall", [] { return changed([](auto& m) { m.stack_arena_bytes = 4096; }); },
                    "a hop needs"},
        RefusalCase{"HeapArenaTooSmall", [] { return changed([](auto& m) { m.heap_arena_bytes = 1024; }); },
                    "a hop needs"},
        RefusalCase{"PersistentArenaTooSmall", [] { return changed([](auto& m) { m.persistent_arena_bytes = 64; }); },
                    "a hop needs"},
        RefusalCase{"HeapArenaBeyondTheBound",
                    [] { return changed([](auto& m) { m.heap_arena_bytes = std::uint64_t{1} << 40; }); },
                    "heap_arena_bytes 1099511627776 lies outside"},
        RefusalCase{"UnboundedStackArenaWithoutANetwork",
                    [] {
                      // With no network there is no need of a hop to compare the arena with, yet
                      // its upper bound still applies.
                      mw::ModelDescription m = no_network();
                      // Only the top bit is set: read as signed this would be negative, and
                      // doubled it would wrap to zero.
                      m.stack_arena_bytes = std::uint64_t{1} << 63;
                      return written(m);
                    },
                    "stack_arena_bytes"},
        RefusalCase{"NoHopWithoutANetwork",
                    [] {
                      mw::ModelDescription m = no_network();
                      // One below the smallest accepted count; the range holds for models without
                      // a network too.
                      m.num_bins = 1;
                      return written(m);
                    },
                    "num_bins 1 lies outside 2..4097"},
        RefusalCase{"HopLongerThanTheBound", [] { return changed([](auto& m) { m.sample_rate = 100; }); },
                    "33 bins at 100 Hz give a hop"},
        RefusalCase{"HopUnderASampleAtTheLowestRate",
                    [] { return changed([](auto& m) { m.sample_rate = 192000; }, tiny_model()); },
                    "9 bins at 192000 Hz give a hop of 0 samples at 8000 Hz"},
        RefusalCase{"WorkPerSecondAboveTheBound",
                    [] { return changed([](auto& m) { m.sample_rate = 96000; }, mw::tobrin_l()); },
                    "work of 3.34e+09 multiply-adds per second"},
        RefusalCase{"RateAboveTheBound", [] { return changed([](auto& m) { m.sample_rate = 384000; }); },
                    "sample_rate 384000 lies outside"},
        RefusalCase{"DelayBeyondTheBound", [] { return changed([](auto& m) { m.delay_hops = 1u << 30; }); },
                    "delay_hops 1073741824 lies outside"},
        RefusalCase{"ChannelsBeyondTheBound", [] { return changed([](auto& m) { m.config.conv_channels = 272; }); },
                    "conv_channels 272 lies outside"},
        RefusalCase{"HopSizeAboveTheFftSize", [] { return changed([](auto& m) { m.config.hop_size = 65; }); },
                    "hop_size 65 lies outside 1..64"},
        RefusalCase{"TransposedUpsampling",
                    [] { return changed([](auto& m) { m.config.upsample = UpsampleConv::Transposed; }); },
                    "not implemented: Transposed upsampling"},
        RefusalCase{"GruWithoutLayers", [] { return changed([](auto& m) { m.config.df_gru_layers = 0; }); },
                    "SqueezedGru needs at least one GRU layer"},
        RefusalCase{"NonSeparableUpsampling", [] { return changed([](auto& m) { m.config.separable_convs = false; }); },
                    "Conv2dNormActPixelShuffle without separable convolutions"},
        RefusalCase{"DeepFilterActivationTheDecoderLacks",
                    [] { return changed([](auto& m) { m.config.df_output_activation = Activation::ReLU; }); },
                    "Unsupported activation ReLU in DfDecoder"}));

// Holds the function that builds the description, which the test calls itself.
struct AcceptedCase {
  const char* name;
  std::function<mw::ModelDescription()> description;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class ModelAccepted : public ::testing::TestWithParam<AcceptedCase> {};

// The arenas the embedded models declare are exactly what a hop takes, so a
// byte less in any of them is refused.
TEST_P(ModelAccepted, RunsAndABytesLessArenaIsRefused) {
  const mw::ModelDescription d = GetParam().description();
  const TestModel model(d);
  ASSERT_NE(model.get(), nullptr);
  NrvProcessor* processor = nullptr;
  ASSERT_EQ(nrv_processor_create(&processor, model.get()), NRV_SUCCESS);
  // Every model runs in this one layout, whatever rate its own description declares.
  ASSERT_EQ(nrv_processor_initialize(processor, 48000, 1, 480, false), NRV_SUCCESS);
  std::vector<float> samples(480, 0.25f);
  for (int call = 0; call < 3; ++call) {
    // Only the codes matter here, so each call simply takes the previous output as its input.
    EXPECT_EQ(nrv_processor_process_interleaved(processor, samples.data(), 1, 480), NRV_SUCCESS);
  }
  nrv_processor_destroy(processor);

  if (std::string(GetParam().name) == "Small") return;  // the small model's arenas are generous
  // Goes through the three arena fields by member pointer. Each round starts from a fresh copy and
  // lowers one field by a single byte while the other two stay sufficient, so a refusal can only
  // come from that field.
  for (std::uint64_t mw::ModelDescription::*arena :
       {&mw::ModelDescription::persistent_arena_bytes, &mw::ModelDescription::stack_arena_bytes,
        &mw::ModelDescription::heap_arena_bytes}) {
    mw::ModelDescription tight = d;
    tight.*arena -= 1;
    const mw::AlignedBuffer bytes = mw::write_aligned(tight, mw::WeightSource::placeholder());
    NrvModel* refused = nullptr;
    EXPECT_EQ(nrv_model_create_from_buffer(&refused, bytes.data(), bytes.size()), NRV_MODEL_INVALID);
  }
}

// The name "Small" is also what the test compares to skip the arena part, so the two have to be
// renamed together.
INSTANTIATE_TEST_SUITE_P(Models, ModelAccepted,
                         ::testing::Values(AcceptedCase{"WendrelL", mw::wendrel_l}, AcceptedCase{"TobrinL", mw::tobrin_l},
                                           AcceptedCase{"TobrinS", mw::tobrin_s}, AcceptedCase{"Small", small_model}));

}  // namespace
}  // namespace processor::testing
