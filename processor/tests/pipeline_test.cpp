/*
 * Streams impulses, noise and tones through the C processing calls and compares what comes back,
 * sample by sample, with an expected delay, a second processor or a small model of the gate
 * computed in the test. A processor carries its ring buffers, dry delay and detector from call to
 * call, so the results depend on the whole sequence of calls and comparisons start from freshly
 * initialised processors. Samples are processed in place: run_interleaved and run_planar work on
 * copies and return one interleaved signal, so that both layouts can be compared directly. The
 * models from no_network make the output predictable by arithmetic, while the embedded ones are
 * used where equality, error codes or finiteness is the point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "processor/tests/test_models.hpp"

namespace processor::testing {
namespace {

// A fixed seed makes the noise repeat from run to run, so two processors given the same signal can
// be compared bit for bit.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Runs an interleaved signal through in calls of the given sizes; returns the output.
std::vector<float> run_interleaved(NrvProcessor* p, std::vector<float> signal, std::uint16_t channels,
                                   const std::vector<std::size_t>& call_frames) {
  // Counts frames, not samples, hence the multiplication by channels. The call sizes must not add
  // up to more frames than the signal holds; frames past their sum come back unprocessed.
  std::size_t at = 0;
  for (std::size_t frames : call_frames) {
    EXPECT_EQ(nrv_processor_process_interleaved(p, signal.data() + at * channels, channels, frames), NRV_SUCCESS);
    at += frames;
  }
  return signal;
}

// Splits the signal into one plane per channel, processes the planes in place and interleaves them
// again, so the result has the same order as that of run_interleaved.
std::vector<float> run_planar(NrvProcessor* p, const std::vector<float>& interleaved, std::uint16_t channels,
                              const std::vector<std::size_t>& call_frames) {
  const std::size_t total = interleaved.size() / channels;
  std::vector<std::vector<float>> planes(channels, std::vector<float>(total));
  for (std::size_t i = 0; i < total; ++i)
    for (std::size_t c = 0; c < channels; ++c) planes[c][i] = interleaved[i * channels + c];
  std::size_t at = 0;
  for (std::size_t frames : call_frames) {
    // The pointers are rebuilt for each call because the start of the next piece moves on by the
    // frames already done. A call of 0 frames passes the same pointers again.
    std::vector<float*> ptrs;
    for (auto& plane : planes) ptrs.push_back(plane.data() + at);
    EXPECT_EQ(nrv_processor_process_planar(p, ptrs.data(), channels, frames), NRV_SUCCESS);
    at += frames;
  }
  std::vector<float> out(interleaved.size());
  for (std::size_t i = 0; i < total; ++i)
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = planes[c][i];
  return out;
}

// With calls of exactly one 480-sample hop nothing extra is buffered, and the delay is three hops,
// 1440 samples. The impulse at sample 0 therefore leaves as sample 0 of the fourth call.
TEST(Latency, ImpulseAtCallOneComesOutAtCallFour) {
  const TestModel model(no_network(0.0f));
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  for (int call = 1; call <= 5; ++call) {
    std::vector<float> block(480, 0.0f);
    if (call == 1) block[0] = 1.0f;
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), block.data(), 1, 480), NRV_SUCCESS);
    for (std::size_t i = 0; i < block.size(); ++i) {
      const float want = (call == 4 && i == 0) ? 1.0f : 0.0f;
      // Exact equality is intended: the delayed path must hand samples through unchanged, so even
      // a rounding error counts as a failure.
      ASSERT_EQ(block[i], want) << "call " << call << " sample " << i;
    }
  }
}

// Calls of 256 frames do not line up with hops of 480, so 448 samples are buffered on top of the
// three hops: 1440 + 448 = 1888. The impulse falls in the eighth call, at offset 1888 - 7 x 256 =
// 96.
TEST(Latency, ImpulseComes1888SamplesLaterWith256FrameCalls) {
  const TestModel model(no_network(0.0f));
  ProcessorPtr p = make_initialized(model, 48000, 1, 256);
  ASSERT_EQ(p->output_delay(), 1888u);
  std::vector<float> signal(256 * 10, 0.0f);
  signal[0] = 1.0f;
  const std::vector<float> out = run_interleaved(p.get(), signal, 1, std::vector<std::size_t>(10, 256));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i == 1888 ? 1.0f : 0.0f) << i;
}

// Level 0 and no VAD handle: only the dry delay runs, for any call pattern.
TEST(Latency, OutputIsTheInputDelayedByOutputDelay) {
  const TestModel model(no_network(0.0f));
  struct Case {
    std::size_t frames;
    bool variable;
  };
  for (const Case& c : {Case{480, false}, Case{256, false}, Case{1024, false}, Case{480, true}, Case{300, true}}) {
    ProcessorPtr p = make_initialized(model, 48000, 3, c.frames, c.variable);
    std::vector<std::size_t> calls;
    std::mt19937 rng(5);
    std::size_t total = 0;
    while (total < 6000) {
      // Variable calls draw a size from 0 up to and including the initialised frame count, so
      // empty and full calls both belong to the possible patterns.
      const std::size_t n = c.variable ? rng() % (c.frames + 1) : c.frames;
      calls.push_back(n);
      total += n;
    }
    const std::vector<float> in = noise(total * 3, 11);
    const std::vector<float> out = run_interleaved(p.get(), in, 3, calls);
    const std::size_t d = p->output_delay();
    // Indices count interleaved samples, so the delay in frames is multiplied by the 3 channels.
    // With 256-frame calls the first 1888 x 3 = 5664 values must be zero, and value 5664 must
    // equal in[0].
    for (std::size_t i = 0; i < total * 3; ++i) {
      const float want = i < d * 3 ? 0.0f : in[i - d * 3];
      ASSERT_EQ(out[i], want) << "frames " << c.frames << " sample " << i;
    }
    // The noise is loud enough to be speech, yet the flag stays false because no handle was ever
    // made and the detector has not run.
    EXPECT_FALSE(p->vad_state()->speech_detected.load());
  }
}

// Feeds the same noise to two processors with equal settings, one per layout. They must be
// separate, since a second run through the same processor would start from the state left by the
// first.
TEST(Layouts, InterleavedAndPlanarGiveIdenticalResults) {
  struct Case {
    Embedded which;
    std::uint32_t rate;
    std::size_t frames;
    bool variable;
  };
  for (const Case& c : {Case{Embedded::TobrinS, 48000, 480, false}, Case{Embedded::WendrelL, 44100, 256, true}}) {
    const std::uint16_t channels = 2;
    std::vector<std::size_t> calls(12, c.frames);
    if (c.variable) {
      // Mixes full calls with tiny, empty and nearly full ones, so hops complete at changing
      // places within a call. One round is 2109 frames and the four rounds are 8436, enough to get
      // well past the output delay.
      const std::vector<std::size_t> pattern{256, 17, 0, 200, 256, 256, 1, 255, 256, 100, 256, 256};
      calls.clear();
      for (int r = 0; r < 4; ++r) calls.insert(calls.end(), pattern.begin(), pattern.end());
    }
    std::size_t total = 0;
    for (std::size_t n : calls) total += n;
    const std::vector<float> in = noise(total * channels, 3);
    ProcessorPtr a = make_initialized(embedded(c.which), c.rate, channels, c.frames, c.variable);
    ProcessorPtr b = make_initialized(embedded(c.which), c.rate, channels, c.frames, c.variable);
    const std::vector<float> out_a = run_interleaved(a.get(), in, channels, calls);
    const std::vector<float> out_b = run_planar(b.get(), in, channels, calls);
    // Compares bytes rather than values, so even a zero of the other sign would fail. The energy
    // check below keeps two silent outputs from passing as equal.
    ASSERT_EQ(std::memcmp(out_a.data(), out_b.data(), out_a.size() * sizeof(float)), 0);
    float energy = 0.0f;
    for (float x : out_a) energy += x * x;
    EXPECT_GT(energy, 1.0f) << c.rate;  // the enhanced signal came through
  }
}

// The reference processor gets six good calls; the other gets the same six with two refused calls
// between the second and the third. Equal output at the end shows that the refused calls neither
// consumed input nor advanced any state.
TEST(FrameCount, WrongCountAnswers5WithZerosAndChangesNothing) {
  const std::vector<float> in = noise(480 * 6 * 2, 21);
  ProcessorPtr reference = make_initialized(embedded(Embedded::TobrinS), 48000, 2, 480);
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 2, 480);
  const std::vector<float> want = run_interleaved(reference.get(), in, 2, std::vector<std::size_t>(6, 480));

  std::vector<float> got = in;
  for (std::size_t call = 0; call < 6; ++call) {
    if (call == 2) {
      // One frame too few in one layout and one too many in the other. Both are refused, and the
      // samples the caller described are zeroed, so a host that ignores the code plays silence
      // instead of unprocessed input.
      std::vector<float> wrong(479 * 2, 0.3f);
      EXPECT_EQ(nrv_processor_process_interleaved(p.get(), wrong.data(), 2, 479), NRV_AUDIO_CONFIG_MISMATCH);
      for (float x : wrong) ASSERT_EQ(x, 0.0f);
      std::vector<float> left(481, 0.3f), right(481, 0.3f);
      float* planes[2] = {left.data(), right.data()};
      EXPECT_EQ(nrv_processor_process_planar(p.get(), planes, 2, 481), NRV_AUDIO_CONFIG_MISMATCH);
      for (float x : left) ASSERT_EQ(x, 0.0f);
      for (float x : right) ASSERT_EQ(x, 0.0f);
    }
    // Each call covers 480 frames of 2 channels, so it starts 960 samples after the one before.
    // The refused calls used buffers of their own and leave this position alone.
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), got.data() + call * 960, 2, 480), NRV_SUCCESS);
  }
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

// In variable mode the initialised frame count is an upper limit. Zero frames succeed and write
// nothing, 100 frames succeed, and 481 is refused with all 481 samples zeroed.
TEST(FrameCount, VariableFramesAcceptsFewerAndZero) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 1, 480, true);
  std::vector<float> samples(481, 0.7f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 0), NRV_SUCCESS);
  EXPECT_EQ(samples[0], 0.7f);
  float* planes[1] = {samples.data()};
  EXPECT_EQ(nrv_processor_process_planar(p.get(), planes, 1, 0), NRV_SUCCESS);
  EXPECT_EQ(samples[0], 0.7f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 100), NRV_SUCCESS);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 481), NRV_AUDIO_CONFIG_MISMATCH);
  for (float x : samples) ASSERT_EQ(x, 0.0f);
}

// The amount to zero follows from the channel count of the call, not from that of the
// initialisation. Using the initialised 2 channels for a mono buffer would write 960 samples where
// the caller has 480.
TEST(Channels, OtherChannelCountThanInitialisedAnswers5AndZeroesOnlyTheGivenLayout) {
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 2, 480);
  // One channel given: exactly 480 samples are the caller's; a guard after them stays.
  std::vector<float> mono(481, 0.5f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), mono.data(), 1, 480), NRV_AUDIO_CONFIG_MISMATCH);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(mono[i], 0.0f);
  EXPECT_EQ(mono[480], 0.5f);
  // Here the call brings more channels than were initialised, and the third plane must be zeroed
  // as well, not just the two that the processor knows.
  std::vector<std::vector<float>> planes(3, std::vector<float>(480, 0.5f));
  float* ptrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  EXPECT_EQ(nrv_processor_process_planar(p.get(), ptrs, 3, 480), NRV_AUDIO_CONFIG_MISMATCH);
  for (const auto& plane : planes)
    for (float x : plane) ASSERT_EQ(x, 0.0f);
  // The stream goes on.
  std::vector<float> stereo(960, 0.5f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), stereo.data(), 2, 480), NRV_SUCCESS);
}

TEST(Channels, SeventeenPlanarChannelsAnswer4TouchingNothing) {
  std::vector<std::vector<float>> planes(17, std::vector<float>(480, 0.5f));
  std::vector<float*> ptrs;
  for (auto& plane : planes) ptrs.push_back(plane.data());
  // The uninitialised processor gives the same code as the initialised one, so the planar channel
  // limit is tested before the initialisation state. Unlike a mismatch, this refusal leaves the
  // samples as they were.
  ProcessorPtr fresh = make_processor(embedded(Embedded::TobrinS));
  EXPECT_EQ(nrv_processor_process_planar(fresh.get(), ptrs.data(), 17, 480), NRV_AUDIO_CONFIG_UNSUPPORTED);
  // Initialising with 17 channels succeeds; it is the planar call that refuses them.
  ProcessorPtr p = make_initialized(embedded(Embedded::TobrinS), 48000, 17, 480);
  EXPECT_EQ(nrv_processor_process_planar(p.get(), ptrs.data(), 17, 480), NRV_AUDIO_CONFIG_UNSUPPORTED);
  for (const auto& plane : planes) EXPECT_EQ(plane[0], 0.5f);
  // Interleaved buffers have no such limit.
  std::vector<float> interleaved(480 * 17, 0.5f);
  EXPECT_EQ(nrv_processor_process_interleaved(p.get(), interleaved.data(), 17, 480), NRV_SUCCESS);
}

// ---- voice activity ----

// 10 ms hops of a 500 Hz tone of amplitude 0.1 (whole cycles, so its ends are smooth), or silence.
std::vector<float> hop_of(bool loud, std::size_t hop_index) {
  std::vector<float> v(480, 0.0f);
  if (loud)
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = 0.1f * std::sin(2.0f * 3.14159265f * 500.0f * static_cast<float>(hop_index * 480 + i) / 48000.0f);
  return v;
}

// Decisions after each call. Without a network the detector sees the input one hop late.
std::vector<bool> decisions(NrvProcessor* p, const NrvVad* vad, const std::vector<bool>& loud) {
  std::vector<bool> out;
  for (std::size_t k = 0; k < loud.size(); ++k) {
    std::vector<float> block = hop_of(loud[k], k);
    EXPECT_EQ(nrv_processor_process_interleaved(p, block.data(), 1, 480), NRV_SUCCESS);
    out.push_back(speech(vad));
  }
  return out;
}

TEST(VoiceActivity, HoldCarriesSpeechAcrossTenMillisecondCalls) {
  const TestModel model(no_network());
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.05f), NRV_SUCCESS);
  const std::vector<bool> loud{true, true, true, true, true, true, false, false, false, false, false, false};
  // The detector sees the tone in calls 1 to 6 and silence from call 7 on. The hold keeps speech
  // on for the three quiet hops of calls 7, 8 and 9, and it ends at call 10.
  const std::vector<bool> want{false, true, true, true, true, true, true, true, true, true, false, false};
  EXPECT_EQ(decisions(p.get(), vad.get(), loud), want);
}

TEST(VoiceActivity, MinimumSpeechCountsLoudHopsAcrossCalls) {
  const TestModel model(no_network());
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_MINIMUM_SPEECH_DURATION, 0.02f), NRV_SUCCESS);
  // Without a hold, a decision ends with the first quiet hop seen, which leaves the minimum
  // duration as the only thing that shapes the result.
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.0f), NRV_SUCCESS);
  const std::vector<bool> loud{false, true, true, true, true, false, false, true, true};
  // 0.02 s is two hops. The first loud hop is seen at call 2 and the second at call 3, where
  // speech starts. After the quiet hops at calls 6 and 7 the count begins again, so the single
  // loud hop at call 8 is not enough.
  const std::vector<bool> want{false, false, false, true, true, true, false, false, false};
  EXPECT_EQ(decisions(p.get(), vad.get(), loud), want);
}

TEST(VoiceActivity, ChangedSettingAppliesFromTheNextCall) {
  const TestModel model(no_network());
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  const std::vector<bool> loud{true, true, true, true, true, true, false};
  // The last of these calls is silent, but the detector still sees the tone of the hop before it,
  // so speech is on when the setting changes.
  decisions(p.get(), vad.get(), loud);
  ASSERT_TRUE(speech(vad.get()));
  // Hold 0: the first quiet hop is no longer held.
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.0f), NRV_SUCCESS);
  // This call makes the detector see its first quiet hop. Under the earlier hold it would still
  // answer speech, so a false here comes from the new setting.
  std::vector<float> block = hop_of(false, 7);
  ASSERT_EQ(nrv_processor_process_interleaved(p.get(), block.data(), 1, 480), NRV_SUCCESS);
  EXPECT_FALSE(speech(vad.get()));
  EXPECT_EQ(p->vad().window_len(), 1u);
}

TEST(VoiceActivity, SensitivitySetsTheThreshold) {
  const TestModel model(no_network());
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SENSITIVITY, 1.0f), NRV_SUCCESS);
  // The tone's hop energy, 480 x 0.1^2 / 2 = 2.4 (level gated), is above 0.1.
  EXPECT_EQ(decisions(p.get(), vad.get(), {true, true}), (std::vector<bool>{false, true}));
  EXPECT_FLOAT_EQ(p->vad().energy_threshold(), 0.1f);
}

// At level 0 the output needs no detector, so it is left out until somebody could read its
// decision. Making a handle switches it on for good, even once that handle is gone.
TEST(VoiceActivity, LevelZeroRunsTheDetectorOnlyOnceAHandleExists) {
  const TestModel model(no_network(0.0f));
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  const std::vector<float> in = noise(480 * 8, 9, 0.3f);
  std::vector<float> out = in;
  for (std::size_t call = 0; call < 4; ++call)
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), out.data() + call * 480, 1, 480), NRV_SUCCESS);
  EXPECT_FALSE(p->vad_state()->speech_detected.load());

  VadPtr vad = make_vad(p.get());
  vad.reset();  // destroying the handle does not switch the path off
  for (std::size_t call = 4; call < 8; ++call)
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), out.data() + call * 480, 1, 480), NRV_SUCCESS);
  EXPECT_TRUE(p->vad_state()->speech_detected.load());
  // Checks all eight calls, including the point where the detector starts: the output must stay
  // the input delayed by 1440 samples, with no jump or gap at call 4.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 1440 ? 0.0f : in[i - 1440]) << i;
}

// Recomputes the expected output per sample: the enhanced and dry tones are mixed by the blend,
// then scaled by a gain that moves towards 1.
TEST(SpeechGate, FadesTheBlendedSignalIn) {
  const float blend = 0.75f;
  const TestModel model(no_network(1.0f, blend));
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  const float coefficient = p->speech_gate()->coefficient;
  // Without a network the enhanced tone comes one hop late, the dry one three hops late.
  auto tone = [](long n) {
    return n < 0 ? 0.0f : 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(n) / 48000.0f);
  };
  // The gain carries over between calls, like the one in the processor, and must be advanced once
  // per sample in stream order.
  float gain = 0.0f;
  for (long call = 0; call < 12; ++call) {
    std::vector<float> block(480);
    for (long i = 0; i < 480; ++i) block[i] = tone(call * 480 + i);
    ASSERT_EQ(nrv_processor_process_interleaved(p.get(), block.data(), 1, 480), NRV_SUCCESS);
    for (long i = 0; i < 480; ++i) {
      const long n = call * 480 + i;
      // The gate's detector hears nothing in the first hop, then speech on every hop.
      if (call >= 1) gain = gain * coefficient + (1.0f - coefficient);
      // The two parts differ in delay by 960 samples, which is 8.8 cycles of 440 Hz, so swapping
      // or aligning them would change the sum visibly. The tolerance covers rounding in the
      // transform and the running gain.
      const float want = (blend * tone(n - 480) + (1.0f - blend) * tone(n - 1440)) * gain;
      ASSERT_NEAR(block[i], want, 2e-4f) << "call " << call << " sample " << i;
    }
    if (call == 1) {
      // If the ramp is three hops here, as processor_test.cpp checks at 32 kHz, the gain after one
      // hop is 1 - 0.01^(1/3), about 0.785.
      EXPECT_LT(gain, 0.8f);  // still fading in at the end of the first loud hop
    }
  }
  EXPECT_GT(gain, 0.999f);
}

}  // namespace
}  // namespace processor::testing

namespace processor::testing {
namespace {

// Frames near and at the f32 maximum, each once constant and once alternating
// in sign, between quieter noise: the speech gate's model mixes the dry signal
// in at level 0.5, the networks' deep filters grow with the square of the input.
TEST(LoudInput, FiniteSamplesComeOutFinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  std::vector<float> signal = noise(2 * 480 * 3, 1, 0.2f);
  // The square of 1e19 is 1e38 and still fits a float, but a sum of a few such squares does not;
  // 1e30 overflows when squared. The largest float already overflows when doubled.
  for (const float loud : {1e19f, -1e19f, 1e30f, -1e30f, kMax, -kMax}) {
    signal.insert(signal.end(), 2 * 480, loud);
    for (std::size_t i = 0; i < 2 * 480; ++i) signal.push_back(i % 3 == 0 ? -loud : loud);
    // Four quiet hops follow each loud pair, so a non-finite value left in the carried state would
    // show up in later output. The growing signal size serves as a new seed each time.
    const std::vector<float> quiet = noise(2 * 480 * 4, static_cast<unsigned>(signal.size()), 0.2f);
    signal.insert(signal.end(), quiet.begin(), quiet.end());
  }
  const std::vector<std::size_t> calls(signal.size() / (2 * 480), 480);
  const TestModel gated(no_network(0.5f, 0.8f));
  const std::pair<const char*, const TestModel*> models[] = {
      {"speech gate", &gated},
      {"TobrinS", &embedded(Embedded::TobrinS)},
      {"WendrelL", &embedded(Embedded::WendrelL)}};
  for (const auto& [name, model] : models) {
    for (const bool planar : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (planar ? " planar" : " interleaved"));
      ProcessorPtr p = make_initialized(*model, 48000, 2, 480);
      const std::vector<float> out =
          planar ? run_planar(p.get(), signal, 2, calls) : run_interleaved(p.get(), signal, 2, calls);
      // Counts the bad samples in one check, so a failure reports how many there are instead of
      // stopping at the first.
      EXPECT_EQ(std::count_if(out.begin(), out.end(), [](float x) { return !std::isfinite(x); }), 0);
    }
  }
}

// A host's float* need not be aligned to 4: both layouts read and write such
// a buffer (UBSan checks the accesses in its build) with the same result as an
// aligned one.
TEST(PipelineAlignment, MisalignedSamplesGiveTheAlignedResult) {
  const TestModel model(no_network(1.0f));
  for (const bool planar : {false, true}) {
    std::vector<std::vector<float>> results;
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      NrvProcessor* p = nullptr;
      ASSERT_EQ(nrv_processor_create(&p, model.get()), NRV_SUCCESS);
      ASSERT_EQ(nrv_processor_initialize(p, 48000, 2, 480, false), NRV_SUCCESS);
      // The 4 spare bytes leave room for the offset of up to 3. Offset 0 is the aligned run that
      // the others are compared with.
      std::vector<unsigned char> storage(2 * 480 * sizeof(float) + 4);
      unsigned char* bytes = storage.data() + offset;
      std::vector<float> out;
      for (int call = 0; call < 4; ++call) {
        std::vector<float> in(2 * 480);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 3 + call) % 17) - 8.0f;
        // Samples go in and out of the buffer by memcpy, because reading them through a float
        // pointer in the test would itself be a misaligned access.
        std::memcpy(bytes, in.data(), in.size() * sizeof(float));
        auto* samples = reinterpret_cast<float*>(bytes);
        // Planar calls take the first 480 samples as one channel and the rest as the other, so the
        // same bytes mean a different signal than in the interleaved case. Results are therefore
        // compared within one layout.
        float* channels[2] = {samples, reinterpret_cast<float*>(bytes + 480 * sizeof(float))};
        const NrvErrorCode code = planar ? nrv_processor_process_planar(p, channels, 2, 480)
                                         : nrv_processor_process_interleaved(p, samples, 2, 480);
        ASSERT_EQ(code, NRV_SUCCESS);
        std::memcpy(in.data(), bytes, in.size() * sizeof(float));
        out.insert(out.end(), in.begin(), in.end());
      }
      // A wrong frame count zeroes the caller's misaligned samples.
      std::memset(bytes, 0x7f, 2 * 480 * sizeof(float));
      EXPECT_EQ(nrv_processor_process_interleaved(p, reinterpret_cast<float*>(bytes), 2, 479),
                NRV_AUDIO_CONFIG_MISMATCH);
      for (std::size_t i = 0; i < 2 * 479 * sizeof(float); ++i) ASSERT_EQ(bytes[i], 0) << i;
      nrv_processor_destroy(p);
      results.push_back(out);
    }
    // Rules out silence, which would make the comparisons below pass without proving anything.
    EXPECT_NE(results[0], std::vector<float>(results[0].size(), 0.0f));
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
  }
}

}  // namespace
}  // namespace processor::testing
