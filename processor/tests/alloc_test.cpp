// Shows that processing calls allocate nothing once the processor is
// initialised, with every allocation of this test binary counted.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "processor/tests/test_models.hpp"
#include "zubrik/tests/support/alloc_counter.hpp"

namespace processor::testing {
namespace {

using zubrik::testing::allocations_in;

// Checks the counter itself before the other tests rely on it. If it missed new, vector storage or
// malloc, the zero counts expected below would prove nothing. The lower bound is 1 and not an
// exact number, because a library may allocate more than once for one request.
TEST(AllocationCounter, SeesWhatItCounts) {
  EXPECT_EQ(allocations_in([] {}), 0u);
  // Volatile, or the compiler may drop an allocation that is freed unused.
  EXPECT_GE(allocations_in([] {
              int* volatile p = new int(3);
              delete p;
            }),
            1u);
  EXPECT_GE(allocations_in([] { std::vector<float> v(100); }), 1u);
  EXPECT_GE(allocations_in([] {
              void* volatile p = std::malloc(16);
              std::free(p);
            }),
            1u);
}

// One stream layout. With variable set, frames is the upper limit of a call's length; otherwise it
// is the length of every call.
struct Case {
  Embedded which;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames;
  bool variable;
};

// Found by gtest through the argument's namespace. PrintToStringParamName turns this text into the
// test's name, so what is added here must stay within letters, digits and underscores.
void PrintTo(const Case& c, std::ostream* os) {
  *os << name_of(c.which) << '_' << c.rate << "Hz_" << c.channels << "ch_" << c.frames << "frames"
      << (c.variable ? "_variable" : "");
}

class NoAllocation : public ::testing::TestWithParam<Case> {};

TEST_P(NoAllocation, ProcessingCallsAllocateNothing) {
  const Case& c = GetParam();
  ProcessorPtr p = make_initialized(embedded(c.which), c.rate, c.channels, c.frames, c.variable);
  VadPtr vad = make_vad(p.get());
  ASSERT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_MINIMUM_SPEECH_DURATION, 0.02f), NRV_SUCCESS);
  // All buffers are sized before counting starts, so that the lambda below only reuses memory.
  std::vector<float> interleaved(c.frames * c.channels);
  std::vector<std::vector<float>> planes(c.channels, std::vector<float>(c.frames));
  std::vector<float*> ptrs;
  for (auto& plane : planes) ptrs.push_back(plane.data());
  std::size_t failures = 0;
  bool detected = false;

  const std::size_t count = allocations_in([&] {
    for (std::size_t call = 0; call < 2000; ++call) {
      // Variable lengths run through 0 to frames inclusive, empty calls among them. With frames at
      // 256, call 6 gives 222 and call 7 gives 259 % 257 = 2.
      const std::size_t n = c.variable ? (call * 37) % (c.frames + 1) : c.frames;
      // Processing works in place, so the input is written anew for each call. Values lie from
      // -0.15 to just under 0.15.
      for (std::size_t i = 0; i < interleaved.size(); ++i)
        interleaved[i] = 0.3f * static_cast<float>((call * 131 + i * 17) % 97) / 97.0f - 0.15f;
      for (auto& plane : planes)
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = interleaved[i * c.channels % interleaved.size()];
      // Results are added up and checked after the lambda, since a failing gtest assertion builds
      // its message on the heap and would disturb the count.
      failures += nrv_processor_process_interleaved(p.get(), interleaved.data(), c.channels, n) != NRV_SUCCESS;
      failures += nrv_processor_process_planar(p.get(), ptrs.data(), c.channels, n) != NRV_SUCCESS;
      if (call == 1000) {
        // A changed setting is applied inside a call, without allocating either.
        failures += nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, 0.1f) != NRV_SUCCESS;
      }
      bool flag = false;
      failures += nrv_vad_is_speech_detected(vad.get(), &flag) != NRV_SUCCESS;
      detected |= flag;
    }
  });
  EXPECT_EQ(failures, 0u);
  // Shows that the run reached the speech decision; a stream taken for silence throughout could
  // leave that path uncounted.
  EXPECT_TRUE(detected);
  EXPECT_EQ(count, 0u);
}

// 44100 and 22050 Hz give hops with prime factors above 5 (441, 221), which
// take the transform's other path.
INSTANTIATE_TEST_SUITE_P(Layouts, NoAllocation,
                         ::testing::Values(Case{Embedded::TobrinS, 48000, 2, 480, false},
                                           Case{Embedded::WendrelL, 48000, 1, 256, true},
                                           Case{Embedded::TobrinL, 16000, 3, 160, false},
                                           Case{Embedded::WendrelL, 8000, 2, 100, false},
                                           Case{Embedded::WendrelL, 44100, 1, 256, true},
                                           Case{Embedded::TobrinS, 22050, 2, 221, false}),
                         ::testing::PrintToStringParamName());

// Covers the refusals too: 479 frames and 1 channel both disagree with the initialised layout of 2
// channels by 480 frames.
TEST(NoAllocation, SpeechGateAndWrongCallsAllocateNothing) {
  const TestModel model(no_network(0.5f, 0.8f));
  ProcessorPtr p = make_initialized(model, 48000, 2, 480);
  std::vector<float> samples(960, 0.1f);
  std::size_t codes = 0;
  const std::size_t count = allocations_in([&] {
    for (int call = 0; call < 1000; ++call) {
      codes += static_cast<std::size_t>(nrv_processor_process_interleaved(p.get(), samples.data(), 2, 480));
      codes += static_cast<std::size_t>(nrv_processor_process_interleaved(p.get(), samples.data(), 2, 479));
      codes += static_cast<std::size_t>(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480));
    }
  });
  // Each round must add two mismatch codes and nothing for the matching call, so the sum also
  // shows that the valid calls succeeded.
  EXPECT_EQ(codes, 1000u * 2 * NRV_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace processor::testing
