// Processors of one model share its definition and tensors read-only, so they
// may run on different threads at once; each must give what it gives alone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "processor/tests/test_models.hpp"

namespace processor::testing {
namespace {

// Four streams give two interleaved (even) and two planar (odd) ones.
constexpr int kStreams = 4;
constexpr std::size_t kCalls = 40;
constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;

// The samples depend on the stream number alone, so the sequential and the parallel run of a
// stream get identical input. The top 24 bits of the state convert to float exactly, and the
// scaling puts each sample in [-0.2, 0.2).
std::vector<float> stream_input(int stream) {
  std::vector<float> v(kCalls * kFrames * kChannels);
  std::uint32_t state = 0x9e3779b9u * static_cast<std::uint32_t>(stream + 1);
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.4f;
  }
  return v;
}

// Runs one stream through its own processor; planar for odd streams.
std::vector<float> run_stream(const TestModel& model, int stream, const std::atomic<bool>* go) {
  ProcessorPtr p = make_initialized(model, 48000, kChannels, kFrames);
  VadPtr vad = make_vad(p.get());
  std::vector<float> samples = stream_input(stream);
  std::vector<float> left(kFrames), right(kFrames);
  // Setup is done by now, so the threads wait here and start processing close together; the
  // sequential runs pass no flag and go straight on.
  if (go != nullptr)
    while (!go->load()) std::this_thread::yield();
  for (std::size_t call = 0; call < kCalls; ++call) {
    float* block = samples.data() + call * kFrames * kChannels;
    if (stream % 2 == 0) {
      EXPECT_EQ(nrv_processor_process_interleaved(p.get(), block, kChannels, kFrames), NRV_SUCCESS);
    } else {
      for (std::size_t i = 0; i < kFrames; ++i) {
        left[i] = block[2 * i];
        right[i] = block[2 * i + 1];
      }
      float* planes[2] = {left.data(), right.data()};
      EXPECT_EQ(nrv_processor_process_planar(p.get(), planes, kChannels, kFrames), NRV_SUCCESS);
      // Processing is in place, so the planes are interleaved again and both kinds of stream
      // return the same sample order.
      for (std::size_t i = 0; i < kFrames; ++i) {
        block[2 * i] = left[i];
        block[2 * i + 1] = right[i];
      }
    }
    speech(vad.get());
  }
  return samples;
}

TEST(Threads, ProcessorsOfOneModelRunInParallelAsTheyDoAlone) {
  // embedded() fills its cache without a lock, so this first call must come before the threads
  // start.
  const TestModel& model = embedded(Embedded::TobrinS);
  std::vector<std::vector<float>> sequential;
  for (int s = 0; s < kStreams; ++s) sequential.push_back(run_stream(model, s, nullptr));

  // Sized up front so that each thread assigns its own element and the vector never reallocates
  // under them.
  std::vector<std::vector<float>> parallel(kStreams);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s)
    threads.emplace_back([&, s] { parallel[s] = run_stream(model, s, &go); });
  go.store(true);
  for (auto& t : threads) t.join();

  for (int s = 0; s < kStreams; ++s) {
    ASSERT_EQ(parallel[s].size(), sequential[s].size());
    // The comparison is bit for bit, with no tolerance: even a zero of the other sign would fail.
    EXPECT_EQ(std::memcmp(parallel[s].data(), sequential[s].data(), parallel[s].size() * sizeof(float)), 0)
        << "stream " << s;
  }
}

// One thread polls and sets the VAD while another processes audio. Only the return codes are
// checked, since the detected flag depends on timing.
TEST(Threads, VadHandleReadAndSetFromAnotherThread) {
  const TestModel& model = embedded(Embedded::TobrinS);
  ProcessorPtr p = make_initialized(model, 48000, 1, 480);
  VadPtr vad = make_vad(p.get());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    bool flag = false;
    for (int k = 0; !done.load(); ++k) {
      EXPECT_EQ(nrv_vad_is_speech_detected(vad.get(), &flag), NRV_SUCCESS);
      const float hold = static_cast<float>(k % 20) * 0.01f;  // within the 0.2 s bound
      EXPECT_EQ(nrv_vad_set_parameter(vad.get(), NRV_VAD_SPEECH_HOLD_DURATION, hold), NRV_SUCCESS);
    }
  });
  std::vector<float> samples(480);
  for (int call = 0; call < 30; ++call) {
    // Refilled before every call, because the previous call overwrote the samples with its output.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i * 7 + call) % 13) / 13.0f;
    EXPECT_EQ(nrv_processor_process_interleaved(p.get(), samples.data(), 1, 480), NRV_SUCCESS);
  }
  // The reader loops until it sees this flag, so it must be set before the join, and the join must
  // come before vad and p are destroyed.
  done.store(true);
  reader.join();
}

}  // namespace
}  // namespace processor::testing
