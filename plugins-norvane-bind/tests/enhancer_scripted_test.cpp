/*
 * Drives the exported C functions against a fake core that records its calls and can be told to
 * refuse a given step. The tests compare the status code, the error text and the exact sequence of
 * core calls, which shows what is released, and in what order, when a step fails. The fixture
 * resets the fake before each of its tests, but a loaded model outlasts a test. The two tests that
 * expect model_create in their sequence therefore use models 1 and 3, while the other fixture
 * tests use 2. The last tests work without the fixture.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nrv-sdk/tests/fake_core.hpp"
#include "plugins-norvane-bind/call_status.hpp"
#include "plugins-norvane-bind/host_encoding.hpp"
#include "plugins-norvane-bind/plugins_norvane_bind.h"
#include "plugins-norvane-bind/wire.hpp"
#include "plugins-norvane/models.hpp"

namespace plugins_norvane_bind {
namespace {

using Names = std::vector<std::string>;

// 480 samples per channel at 48000 Hz make 10 ms. VAD options left out are encoded as absent, not
// as zero.
ByteBuffer settings_buffer(uint16_t channels, int32_t model, std::optional<float> hold = {},
                           std::optional<float> sensitivity = {}, std::optional<float> minimum = {}) {
  return host::library_buffer(host::settings_record(48000, channels, 480, model, hold, sensitivity, minimum));
}

// Encodes 16 bytes, 8 of address and 8 of sample count; the samples themselves stay with the
// caller and must outlive the call.
ByteBuffer frame_buffer(const float* samples, size_t len) { return host::library_buffer(host::frame_record(samples, len)); }

// Reads the 64-bit count that lies 16 bytes before the handle. The handle must still have a
// reference, since the last release ends the object.
int64_t strong_count(uint64_t handle) { return *reinterpret_cast<const int64_t*>(handle - 16); }

// Holds one status that the calls of a test share. A call writes it only on failure, so after an
// expected error take_status_text has to run before the next call, or the old code would still be
// there.
class ScriptedEnhancer : public ::testing::Test {
 protected:
  void SetUp() override { fake_core::reset(); }

  CallStatus status{CALL_STATUS_SUCCESS, {0, 0, nullptr}};

  // Takes the text out of the error buffer and makes status ready for reuse. skip is the number of
  // bytes before the text: the tests pass 8 for a serialised EnhancerError and 0 for an unexpected
  // error, whose buffer is the bare message. It must not exceed the buffer's length.
  std::string take_status_text(size_t skip) {
    std::string text(reinterpret_cast<const char*>(status.error_buffer.data) + skip, status.error_buffer.len - skip);
    // The string above is a copy, so the buffer can go back to the library here.
    ffi_plugins_norvane_bind_bytebuffer_free(status.error_buffer, nullptr);
    status = CallStatus{CALL_STATUS_SUCCESS, {0, 0, nullptr}};
    return text;
  }

  uint64_t create(uint16_t channels = 1) {
    const uint64_t handle = bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings_buffer(channels, 2), &status);
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns a
    // handle.
    NRV_ASSERT(handle != 0 && status.code == 0, "scripted construction failed");
    // Drops the calls made by construction, so that tests compare only what follows.
    fake_core::calls.clear();
    return handle;
  }
};

TEST_F(ScriptedEnhancer, CountedHandleDestroysProcessorThenVadOnTheLastReference) {
  const uint64_t handle = create();
  EXPECT_EQ(strong_count(handle), 1);
  // Cloning gives back the same handle with a higher count, not a second handle.
  EXPECT_EQ(bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status), handle);
  EXPECT_EQ(strong_count(handle), 2);
  bind_plugins_norvane_bind_fn_free_enhancer(handle, &status);
  EXPECT_EQ(strong_count(handle), 1);

  std::vector<float> frame(480);
  bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
  bind_plugins_norvane_bind_fn_method_enhancer_process(handle, frame_buffer(frame.data(), 480), &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
  // The method consumed the cloned reference, which leaves the constructor's.
  EXPECT_EQ(strong_count(handle), 1);
  EXPECT_EQ(fake_core::call_names(), Names{"process_interleaved"});

  // The host's only reference, passed without a clone: the call runs, then the Enhancer goes.
  bind_plugins_norvane_bind_fn_method_enhancer_process(handle, frame_buffer(frame.data(), 480), &status);
  // The handle is dead from here on, so the test neither reads the count nor frees it.
  EXPECT_EQ(fake_core::call_names(), (Names{"process_interleaved", "process_interleaved", "processor_destroy",
                                            "vad_destroy"}));
}

TEST_F(ScriptedEnhancer, FailedLiftStillReleasesTheReference) {
  const uint64_t handle = create();
  // A frame record has 16 bytes, so 17 leave one over, the "count: 1" of the message. The pointer
  // read is null as well, but the length complaint comes first. No clone is made, so the failed
  // call consumes the only reference and the test has nothing to free.
  bind_plugins_norvane_bind_fn_method_enhancer_process(handle, byte_buffer_from(std::string(17, '\0')), &status);
  EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
  EXPECT_EQ(take_status_text(0),
            "Failed to convert arg 'frame':\njunk data left in buffer after lifting (count: 1)");
  EXPECT_EQ(fake_core::call_names(), (Names{"processor_destroy", "vad_destroy"}));
}

TEST_F(ScriptedEnhancer, FailedInitialisationReleasesTheProcessor) {
  fake_core::script.initialize = NRV_AUDIO_CONFIG_UNSUPPORTED;
  EXPECT_EQ(bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings_buffer(0, 1), &status), 0u);
  EXPECT_EQ(status.code, CALL_STATUS_ERROR);
  EXPECT_EQ(take_status_text(8),
            "Model error: Audio configuration (samplerate, num_channels, num_frames) is not supported by the model");
  // No vad_create appears, because initialisation failed before it, and the model is not destroyed
  // with the processor: it stays loaded for later enhancers.
  EXPECT_EQ(fake_core::call_names(), (Names{"model_create", "processor_create", "initialize", "processor_destroy"}));
}

TEST_F(ScriptedEnhancer, RefusedVadSettingStopsTheRestAndReleasesVadThenProcessor) {
  // Sensitivity is the second of the three options to be set, so the first is accepted and the
  // third must never be tried.
  fake_core::script.vad_set_refused = NRV_VAD_SENSITIVITY;
  EXPECT_EQ(bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings_buffer(1, 3, 0.1f, 20.0f, 0.5f), &status),
            0u);
  EXPECT_EQ(status.code, CALL_STATUS_ERROR);
  EXPECT_EQ(take_status_text(8),
            "Model error: Parameter value is outside the acceptable range. Check documentation for valid values.");
  // Two vad_set calls for three given options. The VAD goes before the processor here, the reverse
  // of the order when a finished enhancer is released.
  EXPECT_EQ(fake_core::call_names(), (Names{"model_create", "processor_create", "initialize", "vad_create", "vad_set",
                                            "vad_set", "vad_destroy", "processor_destroy"}));
  // Index 4 is the first vad_set, after model_create, processor_create, initialize and vad_create.
  EXPECT_EQ(fake_core::calls[4].parameter, 0u);
  EXPECT_EQ(fake_core::calls[4].value, 0.1f);
  EXPECT_EQ(fake_core::calls[5].parameter, 1u);
}

TEST_F(ScriptedEnhancer, ModelIsLoadedOnceForEveryEnhancer) {
  const uint64_t first = create();
  // Built without create(), which would clear the calls that are compared next.
  const uint64_t second = bind_plugins_norvane_bind_fn_constructor_enhancer_new(settings_buffer(1, 2), &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
  EXPECT_EQ(fake_core::call_names(), (Names{"processor_create", "initialize", "vad_create"}));
  // The count covers the whole process, so it is 1 even when earlier tests have already used this
  // model.
  EXPECT_EQ(plugins_norvane::models::loader_runs(plugins_norvane::EnhancerModel::TobrinS), 1u);
  bind_plugins_norvane_bind_fn_free_enhancer(first, &status);
  bind_plugins_norvane_bind_fn_free_enhancer(second, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
}

TEST_F(ScriptedEnhancer, FailedProcessingNeverReadsTheVad) {
  const uint64_t handle = create();
  std::vector<float> frame(480);
  // With speech scripted, a read of the VAD would return 1. The 0 from the failed call thus shows
  // that the detector was not asked.
  fake_core::script.speech = true;
  fake_core::script.process = NRV_AUDIO_CONFIG_MISMATCH;
  bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
  EXPECT_EQ(bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(handle, frame_buffer(frame.data(), 480),
                                                                          &status),
            0);
  EXPECT_EQ(status.code, CALL_STATUS_ERROR);
  EXPECT_EQ(take_status_text(8),
            "Model error: Audio buffer configuration differs from the one provided during initialization");
  fake_core::script.process = 0;
  bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
  EXPECT_EQ(bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(handle, frame_buffer(frame.data(), 480),
                                                                          &status),
            1);
  // The first entry is the failed call, the other two the successful one.
  EXPECT_EQ(fake_core::call_names(), (Names{"process_interleaved", "process_interleaved", "vad_is_speech"}));
  bind_plugins_norvane_bind_fn_free_enhancer(handle, &status);
}

TEST_F(ScriptedEnhancer, PlanarNullPointerStopsBeforeProcessing) {
  const uint64_t handle = create(3);
  std::array<std::vector<float>, 3> channels{std::vector<float>(480, 0.25f), std::vector<float>(480, 0.25f),
                                             std::vector<float>(480, 0.25f)};
  // The null comes last, after two usable channels, so the test shows that the whole list is
  // checked before any sample is processed.
  const std::pair<const float*, uint64_t> list[] = {
      {channels[0].data(), 480}, {channels[1].data(), 480}, {nullptr, 480}};
  bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
  bind_plugins_norvane_bind_fn_method_enhancer_process_planar(handle, host::library_buffer(host::frame_list(list)),
                                                              &status);
  EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
  EXPECT_EQ(take_status_text(0), "Foreign language passed a null pointer");
  EXPECT_TRUE(fake_core::calls.empty());
  for (const auto& channel : channels) EXPECT_EQ(channel, std::vector<float>(480, 0.25f));
  bind_plugins_norvane_bind_fn_free_enhancer(handle, &status);
}

// Past 16 records only the count and any null pointer are kept: enough for
// every refusal that a list of that length can meet.
TEST_F(ScriptedEnhancer, PlanarListsPastTheChannelLimitAreRefusedAsBefore) {
  // Construction accepts 17 channels, one more than a planar call can hold, so that a list can
  // match the configured count and still be over the limit.
  const uint64_t handle = create(17);
  std::vector<float> samples(480, 0.25f);
  const std::string unsupported =
      "Model error: Audio configuration (samplerate, num_channels, num_frames) is not supported by the model";
  const std::string mismatch =
      "Model error: Audio buffer configuration differs from the one provided during initialization";
  struct Case {
    size_t records;
    // Index of the record with the null pointer; -1 for none.
    int null_at;
    int8_t code;
    std::string text;
  };
  // 17 records match the configured count and meet the channel limit. 18 are over the limit too
  // but report the mismatch, so the count is compared first. A null outranks both refusals, at
  // index 16, the first record not held, as well as at 29.
  const Case cases[] = {
      {17, -1, CALL_STATUS_ERROR, unsupported},
      {18, -1, CALL_STATUS_ERROR, mismatch},
      {16, -1, CALL_STATUS_ERROR, mismatch},
      {17, 16, CALL_STATUS_UNEXPECTED_ERROR, "Foreign language passed a null pointer"},
      {30, 29, CALL_STATUS_UNEXPECTED_ERROR, "Foreign language passed a null pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.records << " records, null at " << c.null_at);
    // All records point to the same samples, which does no harm because every case is refused
    // before processing.
    std::vector<std::pair<const float*, uint64_t>> list(c.records, {samples.data(), 480});
    if (c.null_at >= 0) list[static_cast<size_t>(c.null_at)].first = nullptr;
    bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
    bind_plugins_norvane_bind_fn_method_enhancer_process_planar(handle, host::library_buffer(host::frame_list(list)),
                                                                &status);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(take_status_text(c.code == CALL_STATUS_ERROR ? 8 : 0), c.text);
  }
  EXPECT_TRUE(fake_core::calls.empty());
  EXPECT_EQ(samples, std::vector<float>(480, 0.25f));
  bind_plugins_norvane_bind_fn_free_enhancer(handle, &status);
}

TEST_F(ScriptedEnhancer, SlotFormsWriteResultAndStatusAlsoOnSuccess) {
  const uint64_t handle = create();
  std::vector<float> frame(480);
  const ByteBuffer buffer = frame_buffer(frame.data(), 480);
  bind_plugins_norvane_bind_fn_clone_enhancer(handle, &status);
  // The handle takes one slot and the ByteBuffer three, in the order of its fields.
  const uint64_t args[4] = {handle, buffer.capacity, buffer.len, reinterpret_cast<uintptr_t>(buffer.data)};
  uint64_t returns[5];
  // Distinct fill patterns reveal which bytes are written: a flag or code changes one byte and
  // leaves the other seven.
  returns[0] = 0xaaaaaaaaaaaaaaaa;
  std::fill(returns + 1, returns + 5, 0xbbbbbbbbbbbbbbbb);
  fake_core::script.speech = true;
  bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process_with_vad(args, returns);
  EXPECT_EQ(returns[0], 0xaaaaaaaaaaaaaa01u);  // flag in the low byte only
  EXPECT_EQ(returns[1], 0xbbbbbbbbbbbbbb00u);  // status code 0 in the low byte
  // The slot form writes an empty error buffer on success, whereas the direct form leaves the
  // host's buffer as it was.
  EXPECT_EQ(returns[2], 0u);
  EXPECT_EQ(returns[3], 0u);
  EXPECT_EQ(returns[4], 0u);
  EXPECT_EQ(strong_count(handle), 1);
  bind_plugins_norvane_bind_fn_free_enhancer(handle, &status);
}

TEST(CallWithStatus, WhateverTheBodyThrowsBecomesAnUnexpectedError) {
  struct Case {
    std::function<CallOutcome<int8_t>()> body;
    int8_t result;
    int8_t code;
    std::string text;
  };
  // The third argument of call_with_status, here 0, is the result when the body throws. Exceptions
  // derived from std::exception supply their what() as the message; the thrown int has none and
  // gets a fixed text.
  const Case cases[] = {
      {[]() -> CallOutcome<int8_t> { return int8_t{1}; }, 1, CALL_STATUS_SUCCESS, ""},
      {[]() -> CallOutcome<int8_t> { throw std::bad_alloc(); }, 0, CALL_STATUS_UNEXPECTED_ERROR, "std::bad_alloc"},
      {[]() -> CallOutcome<int8_t> { throw std::length_error("too long"); }, 0, CALL_STATUS_UNEXPECTED_ERROR,
       "too long"},
      {[]() -> CallOutcome<int8_t> { throw 7; }, 0, CALL_STATUS_UNEXPECTED_ERROR, "unknown failure"},
  };
  // An address that must not be dereferenced: reading through the old buffer would most likely
  // crash the test.
  auto* const never_read = reinterpret_cast<uint8_t*>(uintptr_t{64});
  for (const Case& c : cases) {
    CallStatus status{CALL_STATUS_SUCCESS, {5, 3, never_read}};
    EXPECT_EQ(call_with_status<int8_t>(&status, c.body, 0), c.result) << c.text;
    ASSERT_EQ(status.code, c.code) << c.text;
    if (c.code == CALL_STATUS_SUCCESS) {
      EXPECT_EQ(status.error_buffer.data, never_read);  // untouched
      continue;
    }
    // On failure the old counts 5 and 3 and the old pointer have been replaced by a new buffer,
    // which the test must release.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status.error_buffer.data), status.error_buffer.len), c.text);
    ffi_plugins_norvane_bind_bytebuffer_free(status.error_buffer, nullptr);
  }
}

TEST(FutureDeathTest, NoFutureIsEverIssued) {
  // Cancel and free accept a handle that was never issued and return, so they can run in the test
  // process itself; poll and complete end the process and need a death test.
  ffi_plugins_norvane_bind_call_future_cancel_u8(7);
  ffi_plugins_norvane_bind_call_future_free_void(7);
  EXPECT_DEATH(ffi_plugins_norvane_bind_call_future_poll_f32(7, nullptr, 0), "future handle 7 was never issued");
  EXPECT_DEATH((void)ffi_plugins_norvane_bind_call_future_complete_byte_buffer(9, nullptr),
               "future handle 9 was never issued");
}

}  // namespace
}  // namespace plugins_norvane_bind

namespace plugins_norvane_bind {
namespace {

TEST(EmbeddedModelDeathTest, FailedLoadEndsTheProcessWithTheErrorsDebugForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose model cells are all unloaded
  fake_core::reset();
  // Set outside EXPECT_DEATH on purpose: in the threadsafe style the child runs the test again
  // from its start, so it passes through this line too.
  fake_core::script.model_create = NRV_MODEL_DATA_UNALIGNED;
  CallStatus status{};
  // A model that cannot be loaded ends the process instead of being reported through status,
  // unlike the refusals of later construction steps. 160 samples at 16000 Hz are again 10 ms.
  EXPECT_DEATH((void)bind_plugins_norvane_bind_fn_constructor_enhancer_new(
                   host::library_buffer(host::settings_record(16000, 1, 160, 1)), &status),
               "failed to load the embedded model WendrelL: ModelDataUnaligned");
}

}  // namespace
}  // namespace plugins_norvane_bind
