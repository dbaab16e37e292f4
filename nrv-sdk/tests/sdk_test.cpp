/*
 * Drives the wrapper classes against a scripted C core, to tell what the wrapper decides itself
 * from what it passes on. A test sets return codes in fake_core::script, calls LoadedModel,
 * Processor or Vad, then reads fake_core::calls to see whether the core was reached and with which
 * arguments. Both are globals, so the fixture resets them before each test, and
 * initialized_processor() clears the calls made during setup. Fatal checks run as death tests,
 * whose statement executes in a child process and leaves the parent's state alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "nrv-sdk/error.hpp"
#include "nrv-sdk/model.hpp"
#include "nrv-sdk/processor.hpp"
#include "nrv-sdk/tests/fake_core.hpp"
#include "nrv-sdk/vad.hpp"

namespace nrv_sdk {
namespace {

using Names = std::vector<std::string>;

struct CodeCase {
  NrvErrorCode code;
  const char* debug;
  const char* message;
};

TEST(HandleError, MapsEveryCodeToItsVariantAndMessage) {
  // Code 1 is absent because it ends the process instead of returning. Codes 6, 9, 99 and 105 lie
  // in or next to the gaps between known codes, and -1 expects 4294967295 because the signed code
  // is shown as an unsigned 32-bit number, 2^32 - 1.
  const CodeCase cases[] = {
      {2, "ParameterOutOfRange",
       "Parameter value is outside the acceptable range. Check documentation for valid values."},
      {3, "ModelNotInitialized",
       "Model must be initialized before calling this operation. Call `Processor::initialize` first."},
      {4, "AudioConfigUnsupported",
       "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
      {5, "AudioConfigMismatch", "Audio buffer configuration differs from the one provided during initialization"},
      {7, "Internal", "Internal error occurred. Contact support."},
      {8, "ParameterFixed", "The requested parameter is read-only for this model type and cannot be modified."},
      {100, "ModelInvalid", "The model file is invalid or corrupted. Verify the file is correct."},
      {101, "ModelVersionUnsupported", "The model file version is not compatible with this SDK version."},
      {102, "ModelFilePathInvalid", "The path to the model file is invalid"},
      {103, "FileSystemError",
       "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
      {104, "ModelDataUnaligned", "The model data is not aligned to 64 bytes."},
      {6, "Unknown(6)", "Unknown error code: 6"},
      {9, "Unknown(9)", "Unknown error code: 9"},
      {99, "Unknown(99)", "Unknown error code: 99"},
      {105, "Unknown(105)", "Unknown error code: 105"},
      {-1, "Unknown(4294967295)", "Unknown error code: 4294967295"},
  };
  for (const CodeCase& c : cases) {
    // Names the code in failure output, since the rows share the same assertion lines.
    SCOPED_TRACE(c.code);
    const SdkResult result = handle_error(c.code);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().debug(), c.debug);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(handle_error(0).ok());
}

TEST(HandleError, UnknownKeepsItsCode) {
  const SdkResult result = handle_error(9);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SdkError::unknown(9));
  EXPECT_EQ(result.error().unknown_code(), 9u);
}

TEST(HandleErrorDeathTest, NullPointerCodeIsAWrapperDefect) {
  EXPECT_DEATH((void)handle_error(1), "null pointer.*defect of the wrapper");
}

TEST(SdkError, ModelDownloadShowsItsTextQuotedInTheDebugForm) {
  const SdkError error = SdkError::model_download("bad \"x\"\n\\ \x01 é");
  EXPECT_EQ(error.message(), "Model download error: bad \"x\"\n\\ \x01 é");
  EXPECT_EQ(error.debug(), "ModelDownload(\"bad \\\"x\\\"\\n\\\\ \\u{1} é\")");
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_core::reset(); }

  // The bytes are static so that the pointer given to from_memory stays valid after this helper
  // returns. A script that makes model creation fail must be set after this call, or the assertion
  // here stops the test.
  static LoadedModel model() {
    static const std::array<uint8_t, 4> bytes{};
    auto loaded = LoadedModel::from_memory(bytes.data(), bytes.size());
    NRV_ASSERT(loaded.ok(), "fake model");
    return loaded.value();
  }

  // Uses 480 frames at 48000 Hz without variable frames. The creation and initialize codes must
  // still be 0 when it runs.
  static Processor initialized_processor(uint16_t channels) {
    auto processor = Processor::create(model());
    NRV_ASSERT(processor.ok(), "fake processor");
    NRV_ASSERT(processor->initialize({48000, channels, 480, false}).ok(), "fake initialise");
    fake_core::calls.clear();
    return std::move(processor).value();
  }
};

TEST_F(WrapperTest, ModelCreationFailureBecomesItsError) {
  fake_core::script.model_create = 104;
  const uint8_t byte = 0;
  auto loaded = LoadedModel::from_memory(&byte, 1);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), SdkErrorKind::ModelDataUnaligned);
}

TEST_F(WrapperTest, InitializePassesTheConfigurationAndRecordsChannels) {
  auto processor = Processor::create(model());
  ASSERT_TRUE(processor.ok());
  EXPECT_FALSE(processor->initialized());
  ASSERT_TRUE(processor->initialize({44100, 3, 441, true}).ok());
  // This reference points into a vector that the next recorded call may reallocate, so it is read
  // only before initialize runs again.
  const fake_core::Call& call = fake_core::calls.back();
  EXPECT_EQ(call.name, "initialize");
  EXPECT_EQ(call.sample_rate, 44100u);
  EXPECT_EQ(call.num_channels, 3);
  EXPECT_EQ(call.num_frames, 441u);
  EXPECT_TRUE(call.variable_frames);
  EXPECT_TRUE(processor->initialized());
  EXPECT_EQ(processor->num_channels(), 3);

  // A failed re-initialisation leaves the wrapper's fields as they were: its
  // own channel check still applies, and the core answers for itself.
  fake_core::script.initialize = 4;
  auto again = processor->initialize({7999, 1, 80, false});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), SdkErrorKind::AudioConfigUnsupported);
  EXPECT_TRUE(processor->initialized());
  EXPECT_EQ(processor->num_channels(), 3);
  const size_t calls = fake_core::calls.size();
  // 3 * 80 + 1 = 241 samples do not divide by the recorded 3 channels but would divide by the
  // refused 1, so a mismatch proves that 3 is still in force.
  std::vector<float> ragged(3 * 80 + 1);
  auto refused = processor->process_interleaved(ragged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), SdkErrorKind::AudioConfigMismatch);
  EXPECT_EQ(fake_core::calls.size(), calls);

  fake_core::script.process = 3;
  // 240 samples divide by 3, so the wrapper lets them through and the error is the core's own code
  // 3.
  std::vector<float> samples(3 * 80);
  auto processed = processor->process_interleaved(samples);
  ASSERT_FALSE(processed.ok());
  EXPECT_EQ(processed.error().kind(), SdkErrorKind::ModelNotInitialized);
  EXPECT_EQ(fake_core::calls.back().name, "process_interleaved");
}

TEST_F(WrapperTest, ProcessingBeforeASuccessfulInitialisationNeverReachesTheCore) {
  auto processor = Processor::create(model());
  ASSERT_TRUE(processor.ok());
  fake_core::script.initialize = 4;
  EXPECT_EQ(processor->initialize({7999, 1, 80, false}).error().kind(), SdkErrorKind::AudioConfigUnsupported);
  fake_core::calls.clear();

  // script.process is still 0, so ModelNotInitialized cannot come from a scripted answer; the
  // wrapper must produce it.
  std::vector<float> samples(480);
  std::array<std::span<float>, 1> views{std::span<float>(samples)};
  EXPECT_EQ(processor->process_interleaved(samples).error().kind(), SdkErrorKind::ModelNotInitialized);
  EXPECT_EQ(processor->process_planar(views).error().kind(), SdkErrorKind::ModelNotInitialized);
  EXPECT_TRUE(fake_core::calls.empty());
}

TEST_F(WrapperTest, InterleavedChecksTheChannelMultipleThenPassesFrames) {
  Processor processor = initialized_processor(2);
  // 961 is 2 * 480 + 1, which leaves one sample without its second channel.
  std::vector<float> odd(961);
  EXPECT_EQ(processor.process_interleaved(odd).error().kind(), SdkErrorKind::AudioConfigMismatch);
  EXPECT_TRUE(fake_core::calls.empty());

  // Zero is a multiple of 2, so an empty buffer is not refused and reaches the core as 0 frames.
  std::vector<float> empty;
  EXPECT_TRUE(processor.process_interleaved(empty).ok());
  ASSERT_EQ(fake_core::calls.size(), 1u);
  EXPECT_EQ(fake_core::calls[0].num_frames, 0u);

  std::vector<float> frame(960);
  // Code 5 gives the same error kind as the wrapper's own check above, so only the recorded call
  // tells them apart: 960 samples over 2 channels arrive as 480 frames.
  fake_core::script.process = 5;
  EXPECT_EQ(processor.process_interleaved(frame).error().kind(), SdkErrorKind::AudioConfigMismatch);
  EXPECT_EQ(fake_core::calls.back().num_frames, 480u);
  EXPECT_EQ(fake_core::calls.back().num_channels, 2);
  // Equal pointers show that the caller's buffer is passed on without a copy.
  EXPECT_EQ(fake_core::calls.back().samples, frame.data());
}

TEST_F(WrapperTest, PlanarChecksInOrder) {
  struct Case {
    uint16_t init_channels;
    std::vector<size_t> lengths;
    SdkErrorKind expected;
  };
  // The row with 17 channels and 2 views breaks two rules at once, which pins their order: testing
  // the limit of 16 first would give AudioConfigUnsupported. Only the row with 17 matching views
  // gets as far as that limit.
  const Case cases[] = {
      {2, {480}, SdkErrorKind::AudioConfigMismatch},                   // view count differs
      {17, {480, 480}, SdkErrorKind::AudioConfigMismatch},             // count first, even above 16
      {17, std::vector<size_t>(17, 480), SdkErrorKind::AudioConfigUnsupported},
      {3, {480, 479, 480}, SdkErrorKind::AudioConfigMismatch},         // second view one short
  };
  for (const Case& c : cases) {
    // Initialising with 17 channels has to succeed here; the limit of 16 belongs to the planar
    // call, not to the configuration.
    Processor processor = initialized_processor(c.init_channels);
    std::vector<std::vector<float>> storage;
    // The non-zero filler reveals a buffer that was cleared or changed before the refusal.
    for (size_t len : c.lengths) storage.emplace_back(len, 0.5f);
    std::vector<std::span<float>> views(storage.begin(), storage.end());
    auto result = processor.process_planar(views);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.expected);
    EXPECT_EQ(fake_core::call_names(), Names{});
    for (const auto& channel : storage) {
      for (float s : channel) ASSERT_EQ(s, 0.5f);
    }
  }
}

TEST_F(WrapperTest, PlanarPassesAFullPointerArrayWithNullTail) {
  Processor processor = initialized_processor(2);
  std::vector<float> left(480), right(480);
  std::array<std::span<float>, 2> views{std::span<float>(left), std::span<float>(right)};
  ASSERT_TRUE(processor.process_planar(views).ok());
  const fake_core::Call& call = fake_core::calls.back();
  EXPECT_EQ(call.name, "process_planar");
  EXPECT_EQ(call.num_channels, 2);
  EXPECT_EQ(call.num_frames, 480u);
  ASSERT_EQ(call.channels.size(), MAX_PLANAR_CHANNELS);
  EXPECT_EQ(call.channels[0], left.data());
  EXPECT_EQ(call.channels[1], right.data());
  // With 2 channels, entries 2 to 15 have no buffer, and null keeps stray pointers from reaching
  // the core.
  for (size_t i = 2; i < MAX_PLANAR_CHANNELS; ++i) EXPECT_EQ(call.channels[i], nullptr);
}

TEST_F(WrapperTest, VadPassesIdsAndValuesAndMapsTheCode) {
  Processor processor = initialized_processor(1);
  Vad vad = processor.create_vad();
  ASSERT_TRUE(vad.set_parameter(VadParameterId::MinimumSpeechDuration, 0.25f).ok());
  // The enum value is widened to the C id: MinimumSpeechDuration arrives as 2 and Sensitivity as
  // 1.
  EXPECT_EQ(fake_core::calls.back().parameter, 2u);
  EXPECT_EQ(fake_core::calls.back().value, 0.25f);
  fake_core::script.vad_set = 2;
  // The wrapper does not filter NAN: the recorded id shows that the call was made, and the error
  // is the core's code 2.
  EXPECT_EQ(vad.set_parameter(VadParameterId::Sensitivity, NAN).error().kind(), SdkErrorKind::ParameterOutOfRange);
  EXPECT_EQ(fake_core::calls.back().parameter, 1u);
  fake_core::script.speech = true;
  EXPECT_TRUE(vad.is_speech_detected());
}

TEST_F(WrapperTest, DestroyReleasesOnceAndOnlyOnce) {
  {
    // The inner block makes the destructors run before the call list is compared.
    Processor processor = initialized_processor(1);
    Vad vad = processor.create_vad();
    processor.destroy();
    Processor moved = std::move(processor);  // an empty handle moves as nothing
    vad.destroy();
    vad.destroy();
  }
  // Each handle is released once: the second vad.destroy(), the move and the destructors add no
  // entry. The Vad is released after its processor, and setup calls are missing because the helper
  // cleared them.
  EXPECT_EQ(fake_core::call_names(), (Names{"vad_create", "processor_destroy", "vad_destroy"}));
}

using WrapperDeathTest = WrapperTest;

TEST_F(WrapperDeathTest, CreateReportingSuccessWithoutAHandleIsFatal) {
  const uint8_t byte = 0;
  fake_core::script.null_out = true;
  EXPECT_DEATH((void)LoadedModel::from_memory(&byte, 1), "C library returned success but null pointer");
  // null_out affects every create function, so it is switched off while the next prerequisite is
  // built; otherwise the helpers' own assertions would stop the test.
  fake_core::script.null_out = false;
  const LoadedModel loaded = model();
  fake_core::script.null_out = true;
  EXPECT_DEATH((void)Processor::create(loaded), "C library returned success but null pointer");
  fake_core::script.null_out = false;
  Processor processor = initialized_processor(1);
  fake_core::script.null_out = true;
  EXPECT_DEATH((void)processor.create_vad(), "C library returned success but null pointer");
}

TEST_F(WrapperDeathTest, VadFailuresThatCannotHappenAreFatal) {
  Processor processor = initialized_processor(1);
  fake_core::script.vad_create = 2;
  // create_vad() returns a plain Vad, so it cannot report a failure and a non-zero code is fatal.
  // The doubled backslashes make the parentheses and dots literal in the pattern.
  EXPECT_DEATH((void)processor.create_vad(), "assertion failed: handle_error\\(error_code\\)\\.is_ok\\(\\)");
  fake_core::script.vad_create = 0;
  Vad vad = processor.create_vad();
  fake_core::script.vad_is_speech = 1;
  EXPECT_DEATH((void)vad.is_speech_detected(), "assertion failed: handle_error\\(error_code\\)\\.is_ok\\(\\)");
}

}  // namespace
}  // namespace nrv_sdk
