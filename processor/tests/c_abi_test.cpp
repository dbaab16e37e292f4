/*
 * Drives the C interface the way a caller would and checks the result code of each call. Handles
 * build on one another: bytes make a model, a model makes a processor, and a processor makes
 * speech detector handles, which may be created before or after the processor is initialised.
 * Where a code alone cannot show the effect, the tests look behind the handle. A detector's
 * parameters go into a state it shares with the processor, and the next processing call applies
 * them. Several tests also check that a refused call leaves samples, settings and output handles
 * as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "processor/tests/test_models.hpp"

namespace processor::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The options let a test falsify single container fields, such as the version or the magic, while
// the rest of the file is written as usual.
std::vector<std::uint8_t> written(const mw::ModelDescription& d, const mw::ContainerOptions& options = {}) {
  return mw::write_model(d, mw::WeightSource::placeholder(), options).value().bytes;
}

// Offset moves the bytes away from the buffer's aligned start. The result code goes back to the
// caller, while the rule that holds for every outcome is checked here: a model is handed out
// exactly when the call succeeds. Starting from null makes that check meaningful after a failure,
// and deleting null does nothing.
NrvErrorCode create_from(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
  mw::AlignedBuffer buffer(bytes, offset);
  NrvModel* model = nullptr;
  const NrvErrorCode code = nrv_model_create_from_buffer(&model, buffer.data(), buffer.size());
  EXPECT_EQ(model == nullptr, code != NRV_SUCCESS);
  delete model;
  return code;
}

TEST(ModelCreation, ResultCodesOfTheContainer) {
  const std::vector<std::uint8_t> good = written(no_network());
  EXPECT_EQ(create_from(good), NRV_SUCCESS);
  EXPECT_EQ(create_from(good, 1), NRV_MODEL_DATA_UNALIGNED);
  // An address shifted by 32 bytes is still refused, so 32-byte alignment is not enough.
  EXPECT_EQ(create_from(good, 32), NRV_MODEL_DATA_UNALIGNED);

  // An unknown version has a code of its own, so a caller can tell it from a damaged file; a wrong
  // magic, further down, counts as invalid.
  mw::ContainerOptions version2;
  version2.version = 2;
  EXPECT_EQ(create_from(written(no_network(), version2)), NRV_MODEL_VERSION_UNSUPPORTED);

  // Flips one bit in the very last byte and keeps the length, so the damage is only found if the
  // check reaches the end of the file.
  std::vector<std::uint8_t> bad_body = good;
  bad_body.back() ^= 0x01;
  EXPECT_EQ(create_from(bad_body), NRV_MODEL_INVALID);
  std::vector<std::uint8_t> short_file(good.begin(), good.end() - 1);
  EXPECT_EQ(create_from(short_file), NRV_MODEL_INVALID);
  mw::ContainerOptions bad_magic;
  bad_magic.magic[0] ^= 0xff;
  EXPECT_EQ(create_from(written(no_network(), bad_magic)), NRV_MODEL_INVALID);
}

TEST(ModelCreation, NameWithANulByteIsInvalid) {
  mw::ModelDescription d = no_network();
  // The explicit length of 12 (6 + 1 + 5) keeps the text after the NUL; without it the string
  // would end at "before". The handle offers its name as a C string, which could not show the
  // rest.
  d.name = std::string("before\0after", 12);
  EXPECT_EQ(create_from(written(d)), NRV_MODEL_INVALID);
}

TEST(ModelCreation, HandleHoldsTheNameAndBorrowsTheBytes) {
  mw::ModelDescription d = no_network();
  d.name = "Model-7";
  mw::AlignedBuffer buffer(written(d));
  NrvModel* model = nullptr;
  ASSERT_EQ(nrv_model_create_from_buffer(&model, buffer.data(), buffer.size()), NRV_SUCCESS);
  // Declared after the buffer and so destroyed before it, which matters because the model points
  // into the buffer.
  std::unique_ptr<NrvModel> owned(model);
  EXPECT_STREQ(model->model_id.c_str(), "Model-7");
  // Equal addresses show that nothing was copied: the caller has to keep the bytes alive and in
  // place for as long as the model is used.
  EXPECT_EQ(model->shared->bytes, buffer.data());
  EXPECT_EQ(model->shared->file.bytes.data(), buffer.data());
}

// Passes null for one argument at a time with usable values for the others, so that the code can
// only come from that argument.
TEST(NullPointers, EveryFunctionAnswers1) {
  const TestModel& model = embedded(Embedded::TobrinS);
  mw::AlignedBuffer bytes(written(no_network()));
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  NrvModel* model_out = nullptr;
  NrvProcessor* processor_out = nullptr;
  NrvVad* vad_out = nullptr;
  float sample = 0.0f;
  float* channel = &sample;
  bool flag = false;

  EXPECT_EQ(nrv_model_create_from_buffer(nullptr, bytes.data(), bytes.size()), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_model_create_from_buffer(&model_out, nullptr, bytes.size()), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_create(nullptr, model.get()), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_create(&processor_out, nullptr), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_initialize(nullptr, 48000, 1, 480, false), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_process_interleaved(nullptr, &sample, 1, 1), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), nullptr, 1, 480), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_process_planar(nullptr, &channel, 1, 1), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_processor_process_planar(p.get(), nullptr, 1, 480), NRV_NULL_POINTER);
  // The null check comes before the channel limit.
  EXPECT_EQ(nrv_processor_process_planar(p.get(), nullptr, 17, 480), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_vad_create(nullptr, p.get()), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_vad_create(&vad_out, nullptr), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_vad_is_speech_detected(nullptr, &flag), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_vad_is_speech_detected(vad.get(), nullptr), NRV_NULL_POINTER);
  EXPECT_EQ(nrv_vad_set_parameter(nullptr, NRV_VAD_SENSITIVITY, 6.0f), NRV_NULL_POINTER);
  // The failed create calls above must not have written to the handles they were given.
  EXPECT_EQ(model_out, nullptr);
  EXPECT_EQ(processor_out, nullptr);
  EXPECT_EQ(vad_out, nullptr);
  // Checked before anything else: an uninitialised processor still answers 1, not 3.
  ProcessorPtr fresh = make_processor(model);
  EXPECT_EQ(nrv_processor_process_interleaved(fresh.get(), nullptr, 1, 480), NRV_NULL_POINTER);
  // Destroying null has no result to check; the test passes if both calls return.
  nrv_processor_destroy(nullptr);
  nrv_vad_destroy(nullptr);
}

// A null entry in the channel list is answered like a null list, wherever it stands, and before
// any sample is written.
TEST(NullPointers, EveryPlanarChannelIsAnArgument) {
  ProcessorPtr stereo = make_initialized(embedded(Embedded::TobrinS), 48000, 2, 480);
  ProcessorPtr fresh = make_processor(embedded(Embedded::TobrinS));
  std::vector<float> samples(480, 0.5f);
  float* const s = samples.data();
  // All entries point at the same 480 samples, so one comparison reveals a write through any of
  // them. The null sits in the last slot, index 16, so the scan has to go through the whole list
  // even though 17 channels are too many.
  std::vector<float*> seventeen(17, s);
  seventeen[16] = nullptr;
  struct Case {
    const char* what;
    NrvProcessor* processor;
    std::vector<float*> channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {"second null", stereo.get(), {s, nullptr}, 480},
      {"first null", stereo.get(), {nullptr, s}, 480},
      // Before the frame count, whose failure zeroes every channel.
      {"wrong frame count", stereo.get(), {s, nullptr}, 479},
      {"not initialised", fresh.get(), {s, nullptr}, 480},
      {"above the channel limit", stereo.get(), seventeen, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto count = static_cast<std::uint16_t>(c.channels.size());
    EXPECT_EQ(nrv_processor_process_planar(c.processor, c.channels.data(), count, c.frames), NRV_NULL_POINTER);
    EXPECT_EQ(samples, std::vector<float>(480, 0.5f));
  }
  // Only the first num_channels pointers are channels.
  ProcessorPtr mono = make_initialized(embedded(Embedded::TobrinS), 48000, 1, 480);
  float* const one_then_null[] = {s, nullptr};
  EXPECT_EQ(nrv_processor_process_planar(mono.get(), one_then_null, 1, 480), NRV_SUCCESS);
}

TEST(Processing, NotInitialisedAnswers3) {
  ProcessorPtr p = make_processor(embedded(Embedded::TobrinS));
  std::vector<float> samples(480, 0.5f);
  float* channel = samples.data();
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_PROCESSOR_NOT_INITIALIZED);
  EXPECT_EQ(nrv_processor_process_planar(p.get(), &channel, 1, 480), NRV_PROCESSOR_NOT_INITIALIZED);
  // The refused calls leave the audio as it was; they do not silence it.
  EXPECT_EQ(samples[0], 0.5f);
}

// For each parameter both ends of the range are accepted and values just outside are refused. NaN
// needs its own rows because every ordered comparison with it is false: a check asking only
// whether a value is below the minimum or above the maximum would let it through. Ids that name no
// parameter, 3 and UINT32_MAX, give the same code as a bad value. The hold limit of 0.2 s depends
// on the layout set here: 20 hops of 480 samples at 48000 Hz.
TEST(VadParameters, RangesAreInclusiveAndRejectNaN) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinL), 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  struct Case {
    std::uint32_t id;
    float value;
    NrvErrorCode code;
  };
  const Case cases[] = {
      {NRV_VAD_SPEECH_HOLD_DURATION, 0.0f, NRV_SUCCESS},     {NRV_VAD_SPEECH_HOLD_DURATION, 0.2f, NRV_SUCCESS},
      {NRV_VAD_SPEECH_HOLD_DURATION, 0.2001f, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_SPEECH_HOLD_DURATION, -0.001f, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_SPEECH_HOLD_DURATION, kNaN, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_SENSITIVITY, 1.0f, NRV_SUCCESS},              {NRV_VAD_SENSITIVITY, 15.0f, NRV_SUCCESS},
      {NRV_VAD_SENSITIVITY, 0.5f, NRV_PARAMETER_OUT_OF_RANGE}, {NRV_VAD_SENSITIVITY, 15.5f, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_SENSITIVITY, kNaN, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_SENSITIVITY, std::numeric_limits<float>::infinity(), NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_MINIMUM_SPEECH_DURATION, 0.0f, NRV_SUCCESS}, {NRV_VAD_MINIMUM_SPEECH_DURATION, 1.0f, NRV_SUCCESS},
      {NRV_VAD_MINIMUM_SPEECH_DURATION, 1.01f, NRV_PARAMETER_OUT_OF_RANGE},
      {NRV_VAD_MINIMUM_SPEECH_DURATION, kNaN, NRV_PARAMETER_OUT_OF_RANGE},
      {3, 0.0f, NRV_PARAMETER_OUT_OF_RANGE},                {UINT32_MAX, 1.0f, NRV_PARAMETER_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nrv_vad_set_parameter(vad.get(), c.id, c.value), c.code) << c.id << " " << c.value;
  }
}

TEST(VadParameters, RejectedValueLeavesTheOldOne) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinL), 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SENSITIVITY, 9.0f), NRV_SUCCESS);
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SENSITIVITY, kNaN), NRV_PARAMETER_OUT_OF_RANGE);
  // Read from the shared state, since the interface offers no call here that returns a parameter.
  EXPECT_EQ(p->vad_state()->sensitivity.load(), 9.0f);
}

TEST(VadParameters, HoldBoundIsThatOfTheLatestInitialisation) {
  ProcessorPtr p = make_processor(embedded(Embedded::TobrinL));
  VadPtr vad = make_vad(p.get());
  // Before any initialisation a smaller bound applies: 0.2 is refused while 0.05 already passes.
  EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.2f), NRV_PARAMETER_OUT_OF_RANGE);
  EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.05f), NRV_SUCCESS);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
  EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.2f), NRV_SUCCESS);
  // 20 hops of 221 samples at 22050 Hz are a little more than 0.2 s.
  ASSERT_EQ(nrv_processor_initialize(p.get(), 22050, 1, 221, false), NRV_SUCCESS);
  // The bound is now 20 * 221 / 22050 = 0.20045 s, so 0.2004 just fits, although it was too long
  // for the layout before.
  EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.2004f), NRV_SUCCESS);
  // A hold accepted earlier is not clamped to a new, smaller bound.
  ASSERT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
  EXPECT_EQ(p->vad_state()->speech_hold_duration.load(), 0.2004f);
  // The same value that is still stored is refused when set again, because only new values are
  // compared with the current bound.
  EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.2004f), NRV_PARAMETER_OUT_OF_RANGE);
}

// Sets one parameter before the first initialisation and two after it, then changes rate and
// channels. All three must come through, as the state belongs to processor and handles together
// and is not rebuilt.
TEST(VadHandles, SettingsSurviveReinitialisation) {
  ProcessorPtr p = make_processor(embedded(Embedded::WendrelL));
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SENSITIVITY, 3.0f), NRV_SUCCESS);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 48000, 1, 480, false), NRV_SUCCESS);
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_MINIMUM_SPEECH_DURATION, 0.5f), NRV_SUCCESS);
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.1f), NRV_SUCCESS);
  ASSERT_EQ(nrv_processor_initialize(p.get(), 16000, 2, 160, false), NRV_SUCCESS);
  const SharedVadState& state = *p->vad_state();
  EXPECT_EQ(state.sensitivity.load(), 3.0f);
  EXPECT_EQ(state.minimum_speech_duration.load(), 0.5f);
  EXPECT_EQ(state.speech_hold_duration.load(), 0.1f);
  EXPECT_TRUE(state.enabled.load());
  // And the first call applies them at the new rate: 0.1 s at 10 ms hops is a window of 11.
  std::vector<float> samples(320, 0.0f);
  // The processor's own detector takes over the shared settings only inside a processing call, so
  // its derived values are read after this one.
  ASSERT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 2, 160), NRV_SUCCESS);
  EXPECT_EQ(p->vad().window_len(), 11u);
  // 0.5 s divided by hops of 10 ms gives 50. Unlike the hold window, no extra hop is added.
  EXPECT_EQ(p->vad().min_speech_frames(), 50u);
  EXPECT_FLOAT_EQ(p->vad().energy_threshold(), 1e-3f);
}

// Both handles refer to one shared state, which has to live until the last owner is gone. The test
// releases processor, first handle and second handle in that order and uses the state after each
// of the first two steps.
TEST(VadHandles, OutliveTheirProcessor) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 1, 480);
  VadPtr first = make_vad(p.get());
  VadPtr second = make_vad(p.get());
  EXPECT_NE(first.get(), second.get());
  std::vector<float> samples(480);
  for (int call = 0; call < 6; ++call) {
    // Written again for each call because the output replaces it. A step of 0.05 radians per
    // sample at 48000 Hz is a tone of about 382 Hz.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
  }
  // Stops here if no speech was found, since the later checks can only show a preserved answer if
  // it was true beforehand.
  ASSERT_TRUE(speech(first.get()));
  p.reset();
  EXPECT_TRUE(speech(first.get()));
  EXPECT_EQ(nrv_vad_set_parameter(first.get(), NRV_VAD_SENSITIVITY, 2.0f), NRV_SUCCESS);
  first.reset();
  EXPECT_TRUE(speech(second.get()));
}

}  // namespace
}  // namespace processor::testing
