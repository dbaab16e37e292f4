/*
 * Calls the exported C functions from several threads that a barrier releases together. One test
 * races constructors for the same model and counts loader runs; the other shares one handle
 * between threads that mix the three processing calls. Loader counts belong to the process, so the
 * first test has to run before anything loads TobrinS or TobrinL, and the second test loads the
 * latter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "plugins-norvane-bind/host_encoding.hpp"
#include "plugins-norvane-bind/wire.hpp"
#include "plugins-norvane/models.hpp"

namespace plugins_norvane_bind {
namespace {

using plugins_norvane::EnhancerModel;

// 48000 Hz, 10 ms frames, no VAD settings.
ByteBuffer settings(uint16_t channels, int32_t model) {
  return host::library_buffer(host::settings_record(48000, channels, 480, model));
}

// The record holds only the address and the count, so samples must outlive the call that receives
// the buffer.
ByteBuffer frame(const std::vector<float>& samples) {
  return host::library_buffer(host::frame_record(samples.data(), samples.size()));
}

TEST(EnhancerConcurrency, FirstEnhancersOfOneModelShareOneParse) {
  constexpr int kThreads = 6;
  ASSERT_EQ(plugins_norvane::models::loader_runs(EnhancerModel::TobrinS), 0u);
  std::barrier start(kThreads);
  std::vector<uint64_t> handles(kThreads);
  // -1 is no status code, so a slot that a thread never filled shows up as a failure.
  std::vector<int> codes(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CallStatus status{};
      start.arrive_and_wait();
      // Each thread writes only its own elements of vectors sized beforehand, so no lock is
      // needed; the results are read after the joins.
      handles[t] = bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings(1, 2), &status);
      codes[t] = status.code;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(plugins_norvane::models::loader_runs(EnhancerModel::TobrinS), 1u);
  EXPECT_EQ(plugins_norvane::models::loader_runs(EnhancerModel::TobrinL), 0u);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], CALL_STATUS_SUCCESS);
    ASSERT_NE(handles[t], 0u);
    bind_plugins_norvane_bind_fn_free_enhancer(handles[t], nullptr);
  }
}

TEST(EnhancerConcurrency, CallsOnOneEnhancerAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  CallStatus status{};
  const uint64_t handle = bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings(2, 3), &status);
  ASSERT_EQ(status.code, CALL_STATUS_SUCCESS);

  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // 2 channels * 480 samples, interleaved. The planar branch cuts the same 960 values into two
      // halves of 480.
      std::vector<float> samples(960);
      start.arrive_and_wait();
      for (int call = 0; call < kCalls; ++call) {
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.01f * static_cast<float>((i + call + t) % 7);
        CallStatus call_status{};
        // Each method call consumes a reference, so the thread passes a clone and the original
        // stays with the test.
        const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(handle, nullptr);
        // Of the 25 calls per thread, 9 take case 0 and 8 take each of the others.
        switch (call % 3) {
          case 0:
            bind_plugins_norvane_bind_fn_method_enhancer_process(reference, frame(samples), &call_status);
            break;
          case 1:
            (void)bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(reference, frame(samples),
                                                                                &call_status);
            break;
          default: {
            std::vector<float> left(samples.begin(), samples.begin() + 480);
            std::vector<float> right(samples.begin() + 480, samples.end());
            const std::pair<const float*, uint64_t> list[] = {{left.data(), 480}, {right.data(), 480}};
            bind_plugins_norvane_bind_fn_method_enhancer_process_planar(
                reference, host::library_buffer(host::frame_list(list)), &call_status);
          }
        }
        if (call_status.code != CALL_STATUS_SUCCESS) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The count lies 16 bytes before the handle. After 4 * 25 clones only the constructor's
  // reference remains; it has to be read before the release below.
  EXPECT_EQ(*reinterpret_cast<const int64_t*>(handle - 16), 1);  // every call gave its reference back
  bind_plugins_norvane_bind_fn_free_enhancer(handle, nullptr);
}

}  // namespace
}  // namespace plugins_norvane_bind
