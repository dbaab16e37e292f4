/*
 * Checks what creating and initialising a processor leaves behind: buffer sizes and latencies,
 * detector timing, the optional speech gate and the error codes for refused requests. Creation
 * sets state up at the model's own rate, and initialisation then lays it out again for the
 * stream's rate, channels and frame count. It may be repeated, and one that fails leaves the
 * processor uninitialised until a later one succeeds. Most tests go through the C calls and then
 * read the processor's accessors, while create_unchecked reaches guards inside creation with a
 * hand-made model description.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "processor/model_shared.hpp"
#include "processor/processor.hpp"
#include "zubrik/assert.hpp"

#include "processor/tests/test_models.hpp"

namespace processor::testing {
namespace {

// One stream configuration and the layout it must produce. Lengths, capacities and latencies are
// in frames per channel.
struct InitCase {
  std::uint32_t rate;
  std::size_t frames;
  bool variable;
  std::size_t hop, extra, capacity, input_latency, output_latency, output_delay, dry_capacity, dry_latency;
};

// The text becomes the test's name through PrintToStringParamName, so it must be unique per row
// and consist of letters, digits and underscores, as in 48000Hz_480frames_variable.
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.rate << "Hz_" << c.frames << "frames" << (c.variable ? "_variable" : "");
}

class InitialisationTable : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitialisationTable, ProcessorTakesTheLayout) {
  const InitCase& c = GetParam();
  // Both models must give the same numbers, since the layout follows from the stream's rate and
  // frame count and not from the model's own rate.
  for (Embedded which : {Embedded::WendrelL, Embedded::TobrinS}) {
    ProcessorPtr p = make_initialized(embedded(which), c.rate, 2, c.frames, c.variable);
    ASSERT_TRUE(p->initialized());
    EXPECT_EQ(p->hop_len(), c.hop);
    EXPECT_EQ(p->stft().hop_len(), c.hop);
    EXPECT_EQ(p->extra_buffering(), c.extra);
    for (const auto* rings : {&p->input_buffers(), &p->output_buffers()}) {
      ASSERT_EQ(rings->num_channels(), 2u);
      EXPECT_EQ(rings->ring(0).capacity(), c.capacity);
      EXPECT_EQ(rings->ring(1).capacity(), c.capacity);
    }
    EXPECT_EQ(p->input_buffers().latency(), c.input_latency);
    // Straight after initialisation a ring already holds as many frames as its latency. This
    // prefill is what lets the first calls take out full blocks before enough input has arrived.
    EXPECT_EQ(p->input_buffers().occupied_frames(), c.input_latency);
    EXPECT_EQ(p->output_buffers().latency(), c.output_latency);
    EXPECT_EQ(p->output_buffers().occupied_frames(), c.output_latency);
    EXPECT_EQ(p->output_delay(), c.output_delay);
    EXPECT_EQ(p->dry_delay().rb().ring(0).capacity(), c.dry_capacity);
    EXPECT_EQ(p->dry_delay().latency(), c.dry_latency);
    EXPECT_EQ(p->vad().hop(), c.hop);
    EXPECT_EQ(p->vad().sample_rate(), c.rate);
  }
}

// The rows follow one pattern. Fixed calls need hop - gcd(hop, frames) extra frames: 480 -
// gcd(480, 256) = 480 - 32 = 448. Variable calls need a whole hop. Capacity is the larger of hop
// and frames plus the extra, so 1024 + 448 = 1472. The output delay is three hops plus the extra,
// and the dry ring holds that delay plus its own latency: 1888 + 1440 = 3328. At 22050 Hz the 10
// ms hop of 220.5 is rounded up to 221.
INSTANTIATE_TEST_SUITE_P(Examples, InitialisationTable,
                         ::testing::Values(InitCase{48000, 480, false, 480, 0, 480, 0, 0, 1440, 2880, 1440},
                                           InitCase{48000, 256, false, 480, 448, 928, 448, 0, 1888, 3328, 1440},
                                           InitCase{48000, 1024, false, 480, 448, 1472, 0, 448, 1888, 3328, 1440},
                                           InitCase{48000, 480, true, 480, 480, 960, 0, 480, 1920, 3360, 1440},
                                           InitCase{16000, 160, false, 160, 0, 160, 0, 0, 480, 960, 480},
                                           InitCase{22050, 220, false, 221, 220, 441, 220, 0, 883, 1546, 663}),
                         ::testing::PrintToStringParamName());

// A processor can be queried before it is initialised, so the getters must already give meaningful
// values, based on the model's hop. The default enhancement level differs between models.
TEST(ProcessorCreation, StateAtTheModelRateBeforeInitialisation) {
  struct Case {
    Embedded which;
    std::size_t hop;
    float level;
  };
  for (const Case& c : {Case{Embedded::WendrelL, 160, 0.6f}, Case{Embedded::TobrinL, 480, 1.0f}}) {
    ProcessorPtr p = make_processor(embedded(c.which));
    EXPECT_FALSE(p->initialized());
    EXPECT_EQ(p->stft().hop_len(), c.hop);
    EXPECT_EQ(p->output_delay(), 3 * c.hop);  // two hops of network delay and one of the transform
    EXPECT_EQ(p->enhancement_level(), c.level);
    EXPECT_EQ(p->vad().window_len(), 6u);
    EXPECT_EQ(p->vad().hold_frames(), 3u);
    EXPECT_EQ(p->vad().min_speech_frames(), 0u);
    EXPECT_FALSE(p->speech_gate().has_value());
    EXPECT_EQ(p->vad_state()->max_hold_duration.load(), 0.05f);
  }
}

TEST(ProcessorInitialisation, UnsupportedConfigurationsAnswer4AndLeaveItUninitialised) {
  const TestModel& model = embedded(Embedded::TobrinS);
  ProcessorPtr p = make_processor(model);
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    NrvErrorCode code;
  };
  // 8000 and 192000 Hz are themselves allowed. The first refused case follows two that succeed, so
  // it also shows that a refusal clears an earlier initialisation.
  const Case cases[] = {{8000, 1, 80, NRV_SUCCESS},       {192000, 1, 1920, NRV_SUCCESS},
                        {7999, 1, 80, NRV_AUDIO_CONFIG_UNSUPPORTED}, {192001, 1, 1920, NRV_AUDIO_CONFIG_UNSUPPORTED},
                        {48000, 0, 480, NRV_AUDIO_CONFIG_UNSUPPORTED}, {48000, 1, 0, NRV_AUDIO_CONFIG_UNSUPPORTED}};
  for (const Case& c : cases) {
    EXPECT_EQ(nrv_processor_initialize(p.get(), c.rate, c.channels, c.frames, false), c.code) << c.rate;
    EXPECT_EQ(p->initialized(), c.code == NRV_SUCCESS) << c.rate;
  }
}

// A refused initialisation does not fall back to the previous configuration: processing answers an
// error until a new one succeeds.
TEST(ProcessorInitialisation, FailedReinitialisationLeavesItAnswering3) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 1, 480);
  std::vector<float> samples(480, 0.25f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
  EXPECT_EQ(nrv_processor_initialize(p.get(), 48000, 0, 480, false), NRV_AUDIO_CONFIG_UNSUPPORTED);
  // The first call has overwritten the buffer, so it is filled again with a known value to show
  // whether the refused call touches it.
  std::fill(samples.begin(), samples.end(), 0.5f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_PROCESSOR_NOT_INITIALIZED);
  EXPECT_EQ(samples[0], 0.5f);  // nothing read or written
  EXPECT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
}

// Covers sizes that pass the plain range checks but cannot be allocated. They must come back as
// error codes, with no exception leaving the C interface.
TEST(ProcessorInitialisation, BuffersThatCannotBeHadGiveACodeAndLeaveItUninitialised) {
  struct Case {
    std::uint16_t channels;
    std::size_t frames;
    NrvErrorCode code;
  };
  // With a 64-bit size_t, 8 x 2^61 frames is 2^64 and wraps to 0, which would look like an empty
  // buffer. 8 x 2^58 is 2^61 samples, or 2^63 bytes as floats, one more than a vector can address.
  std::vector<Case> cases{
      {8, SIZE_MAX / 8 + 1, NRV_AUDIO_CONFIG_UNSUPPORTED},  // channels x frames wraps to 0 samples
      {8, (SIZE_MAX >> 6) + 1, NRV_INTERNAL_ERROR},         // fits the word, not a vector
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // About 2^48 samples, or 2^50 bytes. The size is valid, so the allocation itself has to fail.
  cases.push_back({65535, 0xFFFFFFFFu, NRV_INTERNAL_ERROR});  // more memory than there is
#endif
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 1, 480);
  std::vector<float> samples(480, 0.5f);
  for (const Case& c : cases) {
    EXPECT_EQ(nrv_processor_initialize(p.get(), 48000, c.channels, c.frames, false), c.code) << c.frames;
    EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_PROCESSOR_NOT_INITIALIZED);
    // After each refusal the same processor must initialise and run again, so a half-finished
    // attempt may leave nothing behind that blocks the next one.
    ASSERT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
    EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
  }
}

// The longest hold is 20 hops in seconds: 20 x 480 / 48000 = 0.2. At 22050 Hz the rounded hop
// makes it slightly longer, 20 x 221 / 22050, about 0.20045. Before initialisation it equals the
// 0.05 s asserted first.
TEST(ProcessorInitialisation, MaxHoldIsTwentyHops) {
  ProcessorPtr p = make_processor(embedded(Embedded::WendrelL));
  EXPECT_EQ(p->vad_state()->max_hold_duration.load(), 0.05f);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
  EXPECT_EQ(p->vad_state()->max_hold_duration.load(), 0.2f);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 8000, 1, 80, false), NRV_SUCCESS);
  EXPECT_EQ(p->vad_state()->max_hold_duration.load(), 0.2f);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 22050, 1, 221, false), NRV_SUCCESS);
  EXPECT_FLOAT_EQ(p->vad_state()->max_hold_duration.load(), 20.0f * 221.0f / 22050.0f);
}

// The detector's settings are durations, which initialisation converts to hops again. With 10 ms
// hops the counts stay at 6 and 3 although the hop length in samples changes.
TEST(ProcessorInitialisation, RetimesTheDetectorKeepingItsDurations) {
  ProcessorPtr p = make_processor(embedded(Embedded::TobrinL));
  ASSERT_EQ(nrv_processor_initialize(p.get(), 44100, 1, 441, false), NRV_SUCCESS);
  EXPECT_EQ(p->vad().window_len(), 6u);
  EXPECT_EQ(p->vad().hold_frames(), 3u);
}

TEST(ProcessorInitialisation, SpeechGateOnlyForModelsWithABlend) {
  const TestModel gated(no_network(1.0f, 0.75f));
  ProcessorPtr p = make_initialized(gated, 32000, 1, 320);
  ASSERT_TRUE(p->speech_gate().has_value());
  const SpeechGate& gate = *p->speech_gate();
  EXPECT_EQ(gate.blend, 0.75f);
  // 960 samples are three hops of 320, or 30 ms at 32 kHz. The coefficient is the 960th root of
  // 0.01, so after the ramp 1% of the distance to the target gain is left.
  EXPECT_EQ(gate.ramp_samples, 960);
  // The gate starts closed, so a stream fades in from silence once speech is detected.
  EXPECT_EQ(gate.gain, 0.0f);
  EXPECT_EQ(gate.countdown, 0);
  EXPECT_EQ(gate.coefficient, std::pow(0.01f, 1.0f / 960.0f));
  EXPECT_EQ(gate.vad.hop(), 320u);
  EXPECT_EQ(gate.vad.window_len(), 6u);

  ProcessorPtr plain = make_initialized(embedded(Embedded::WendrelL), 32000, 1, 320);
  EXPECT_FALSE(plain->speech_gate().has_value());
}

TEST(ProcessorCreation, ZeroArenaSizesGetAOneByteBlock) {
  const TestModel model(no_network());
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  std::vector<float> samples(480, 0.125f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
}

// Model creation refuses such models (see the model check tests); the
// processor's own guards are reached here with a model parsed unchecked.
zubrik::Result<std::unique_ptr<NrvProcessor>, CreateError> create_unchecked(const mw::ModelDescription& d) {
  const auto bytes = std::make_shared<mw::AlignedBuffer>(mw::write_aligned(d, mw::WeightSource::placeholder()));
  auto parsed = nrvmodel::deserialization::parse_model_file(bytes->data(), bytes->size());
  NRV_ASSERT(parsed.ok(), "test model does not parse");
  // The model keeps a raw pointer into the file bytes, so the deleter holds a share of the buffer.
  // The bytes are freed after the model is deleted, however long the processor keeps it.
  auto shared = std::shared_ptr<const ModelShared>(
      new ModelShared{bytes->data(), bytes->size(), std::move(parsed).value()},
      [bytes](const ModelShared* m) { delete m; });
  return NrvProcessor::create(std::move(shared));
}

TEST(ProcessorCreation, ArenaBlockThatCannotBeHadIsAnError) {
  // 2^63 is one more than the largest signed 64-bit value. The second size lies 32 below it, so
  // rounding up to a multiple of 64 would bring it to the same value.
  std::vector<std::uint64_t> sizes{std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 32};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  sizes.push_back(std::uint64_t{1} << 62);  // sanitizer allocators end the process instead of failing
#endif
  for (std::uint64_t bytes : sizes) {
    mw::ModelDescription d = no_network();
    d.heap_arena_bytes = bytes;  // too many, not alignable, or more memory than there is
    const auto created = create_unchecked(d);
    ASSERT_FALSE(created.ok()) << bytes;
    // The kind of error matters as well: it shows that creation stopped at the arena block and not
    // at some earlier check.
    EXPECT_EQ(created.error(), CreateError::ArenaBlock) << bytes;
  }
}

// Without a hop no buffer or detector length can be worked out, so creation has to stop with its
// own error.
TEST(ProcessorCreation, ModelWithoutAHopIsAnError) {
  mw::ModelDescription d = no_network();
  d.num_bins = 1;  // no hop at any rate
  const auto created = create_unchecked(d);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), CreateError::NoModelHop);
}

}  // namespace
}  // namespace processor::testing
