#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <thread>
#include <vector>

#include "plugins-norvane-bind/plugins_norvane_bind.h"
#include "plugins-norvane-bind/wire.hpp"
#include "plugins-norvane/models.hpp"

namespace plugins_norvane_bind {
namespace {

using plugins_norvane::EnhancerModel;

void put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

ByteBuffer bytes_buffer(const std::vector<uint8_t>& bytes) {
  return byte_buffer_from({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// 48000 Hz, 10 ms frames, no VAD settings.
ByteBuffer settings(uint16_t channels, int32_t model) {
  std::vector<uint8_t> bytes;
  put(bytes, 48000, 4);
  put(bytes, channels, 2);
  put(bytes, 480, 4);
  put(bytes, static_cast<uint32_t>(model), 4);
  bytes.insert(bytes.end(), {0, 0, 0});
  return bytes_buffer(bytes);
}

ByteBuffer frame(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes;
  put(bytes, reinterpret_cast<uintptr_t>(samples.data()), 8);
  put(bytes, samples.size(), 8);
  return bytes_buffer(bytes);
}

TEST(Concurrency, FirstEnhancersOfOneModelShareOneParse) {
  constexpr int kThreads = 6;
  ASSERT_EQ(plugins_norvane::models::loader_runs(EnhancerModel::TobrinS), 0u);
  std::barrier start(kThreads);
  std::vector<uint64_t> handles(kThreads);
  std::vector<int> codes(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CallStatus status{};
      start.arrive_and_wait();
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

TEST(Concurrency, CallsOnOneEnhancerAreSerialised) {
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
      std::vector<float> samples(960);
      start.arrive_and_wait();
      for (int call = 0; call < kCalls; ++call) {
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.01f * static_cast<float>((i + call + t) % 7);
        CallStatus call_status{};
        const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(handle, nullptr);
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
            std::vector<uint8_t> list;
            put(list, 2, 4);
            for (const auto* channel : {&left, &right}) {
              put(list, reinterpret_cast<uintptr_t>(channel->data()), 8);
              put(list, 480, 8);
            }
            bind_plugins_norvane_bind_fn_method_enhancer_process_planar(reference, bytes_buffer(list), &call_status);
          }
        }
        if (call_status.code != CALL_STATUS_SUCCESS) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*reinterpret_cast<const int64_t*>(handle - 16), 1);  // every call gave its reference back
  bind_plugins_norvane_bind_fn_free_enhancer(handle, nullptr);
}

}  // namespace
}  // namespace plugins_norvane_bind
