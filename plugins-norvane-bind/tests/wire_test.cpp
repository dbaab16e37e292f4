/*
 * Checks the byte-level contract between the host and the library: how argument buffers become
 * settings, frames and channel lists, how a model error is written back, and how the exported byte
 * buffer functions treat ownership. The helpers build big-endian byte strings, and owned() copies
 * them into library memory because a lift takes its buffer over and releases it. Failure texts are
 * compared in full, so a reworded message breaks these tests. The export tests share one status
 * per fixture, whose error buffer has to be read and released after a failed call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins-norvane-bind/wire.hpp"
#include "zubrik/tests/support/alloc_counter.hpp"

namespace plugins_norvane_bind {
namespace {

using Bytes = std::vector<uint8_t>;

// The copy matters: lifting releases the buffer, and a vector's own storage must not be freed that
// way. An empty vector becomes the null buffer with both counts 0.
ByteBuffer owned(const Bytes& bytes) { return byte_buffer_from({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); }

// The worked example: 48000 Hz, mono, 480 frames, TobrinL, sensitivity 6.0.
const Bytes SETTINGS_EXAMPLE = {0x00, 0x00, 0xbb, 0x80, 0x00, 0x01, 0x00, 0x00, 0x01, 0xe0, 0x00,
                                0x00, 0x00, 0x03, 0x00, 0x01, 0x40, 0xc0, 0x00, 0x00, 0x00};

// Taking the bytes by value leaves the shared example unchanged for the other cases.
Bytes with(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Meant for lengths below the input's; a longer one would pad with zeros instead of cutting.
Bytes cut(Bytes bytes, size_t len) {
  bytes.resize(len);
  return bytes;
}

// The model is the signed 32-bit field at bytes 10 to 13, after the rate (4 bytes), channels (2)
// and frame length (4). For -1 the cast gives 0xffffffff, so all four bytes become 0xff.
Bytes model_value(int32_t value) {
  Bytes bytes = SETTINGS_EXAMPLE;
  const auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
  return bytes;
}

// Joins {value, width in bytes} pairs, highest byte first and without padding: {480, 4} gives 00
// 00 01 e0. Bits above the width are dropped.
Bytes be(std::initializer_list<std::pair<uint64_t, int>> fields) {
  Bytes out;
  for (auto [value, width] : fields) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return out;
}

// The three optional VAD values sit in wire order: tag 0 at byte 14, tag 1 at byte 15 with the
// float 40 c0 00 00 (6.0) behind it, and tag 0 at byte 20. Only the middle one is therefore set,
// which would show a swapped reading order.
TEST(WireLift, SettingsWorkedExample) {
  auto settings = lift_enhancer_settings(owned(SETTINGS_EXAMPLE));
  ASSERT_TRUE(settings.ok()) << settings.error().reason;
  EXPECT_EQ(settings->sample_rate, 48000u);
  EXPECT_EQ(settings->num_channels, 1);
  EXPECT_EQ(settings->samples_per_channel, 480u);
  EXPECT_EQ(settings->model, plugins_norvane::EnhancerModel::TobrinL);
  EXPECT_EQ(settings->vad.speech_hold_duration, std::nullopt);
  EXPECT_EQ(settings->vad.sensitivity, std::optional<float>(6.0f));
  EXPECT_EQ(settings->vad.minimum_speech_duration, std::nullopt);
}

TEST(WireLift, EveryReadingFailureHasItsText) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  };
  // The counts in the texts are the bytes left at the failing field against the bytes that field
  // needs. Cutting to 18 leaves 2 of the float's 4 bytes, which start at 16; cutting to 20 removes
  // just the last tag, which needs 1.
  const Case settings_cases[] = {
      {"empty", {}, "not enough bytes remaining in buffer (0 < 4)"},
      {"cut after 10", cut(SETTINGS_EXAMPLE, 10), "not enough bytes remaining in buffer (0 < 4)"},
      {"cut inside rate", cut(SETTINGS_EXAMPLE, 3), "not enough bytes remaining in buffer (3 < 4)"},
      {"cut inside value", cut(SETTINGS_EXAMPLE, 18), "not enough bytes remaining in buffer (2 < 4)"},
      {"missing last tag", cut(SETTINGS_EXAMPLE, 20), "not enough bytes remaining in buffer (0 < 1)"},
      {"tag 2", with(SETTINGS_EXAMPLE, 14, 2), "unexpected tag byte for Option"},
      {"model 0", model_value(0), "Invalid EnhancerModel enum value: 0"},
      {"model 4", model_value(4), "Invalid EnhancerModel enum value: 4"},
      {"model -1", model_value(-1), "Invalid EnhancerModel enum value: -1"},
      {"extra byte", [] { Bytes b = SETTINGS_EXAMPLE; b.push_back(0); return b; }(),
       "junk data left in buffer after lifting (count: 1)"},
  };
  for (const Case& c : settings_cases) {
    SCOPED_TRACE(c.what);
    auto lifted = lift_enhancer_settings(owned(c.bytes));
    ASSERT_FALSE(lifted.ok());
    // A reading failure is not a broken buffer, so the status text has to carry the argument's
    // name.
    EXPECT_FALSE(lifted.error().broken_buffer);
    EXPECT_EQ(lifted.error().reason, c.reason);
    EXPECT_EQ(lifted.error().status_text("settings"), std::string("Failed to convert arg 'settings':\n") + c.reason);
  }

  // A frame record is two 8-byte fields, 16 bytes in all. With 17 bytes one is left over; with 15
  // the pointer is read and 7 remain for the length.
  const Case frame_cases[] = {
      {"17 bytes", Bytes(17, 0), "junk data left in buffer after lifting (count: 1)"},
      {"15 bytes", Bytes(15, 0), "not enough bytes remaining in buffer (7 < 8)"},
  };
  for (const Case& c : frame_cases) {
    SCOPED_TRACE(c.what);
    auto lifted = lift_native_audio_buffer(owned(c.bytes));
    ASSERT_FALSE(lifted.ok());
    EXPECT_EQ(lifted.error().reason, c.reason);
  }

  // A list is a 4-byte signed count followed by 16-byte records. The million-item case holds a
  // single record, so the second one finds 0 bytes for its pointer. The extra item leaves a whole
  // record, 16 bytes, unread.
  const Case list_cases[] = {
      {"negative count", be({{0xffffffff, 4}}), "out of range integral type conversion attempted"},
      {"count beyond data", be({{1000000, 4}, {1, 8}, {2, 8}}), "not enough bytes remaining in buffer (0 < 8)"},
      {"short item", be({{1, 4}, {1, 8}, {2, 4}}), "not enough bytes remaining in buffer (4 < 8)"},
      {"extra item", be({{1, 4}, {1, 8}, {2, 8}, {3, 8}, {4, 8}}), "junk data left in buffer after lifting (count: 16)"},
  };
  for (const Case& c : list_cases) {
    SCOPED_TRACE(c.what);
    auto lifted = lift_audio_buffer_list(owned(c.bytes));
    ASSERT_FALSE(lifted.ok());
    EXPECT_EQ(lifted.error().reason, c.reason);
  }
}

// A record of length 0 still counts as an item, and a count of 0 is a valid list, not a failure.
TEST(WireLift, ListReadsItemsInOrder) {
  auto list = lift_audio_buffer_list(owned(be({{2, 4}, {0x1000, 8}, {480, 8}, {0x2000, 8}, {0, 8}})));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(std::vector(list->held().begin(), list->held().end()),
            (std::vector<NativeAudioBufferMut>{{0x1000, 480}, {0x2000, 0}}));
  auto empty = lift_audio_buffer_list(owned(be({{0, 4}})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// Records with pointers 1, 2, ..., count; the one at null_at (if any) null.
Bytes numbered_list(int32_t count, int32_t null_at = -1) {
  Bytes bytes = be({{static_cast<uint32_t>(count), 4}});
  for (int32_t i = 0; i < count; ++i) {
    // Record i gets the pointer (i + 1) * 4, so index 15 holds 64. The addresses are only compared
    // and must not be read through.
    const Bytes record = be({{i == null_at ? 0u : static_cast<uint64_t>(i + 1) * 4, 8}, {1, 8}});
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// The list holds 16 records in place, yet size() reports the full count and a null pointer beyond
// the held ones still has to make the collection fail.
TEST(WireLift, ListPastTheChannelLimitKeepsItsLengthAndItsNullPointers) {
  struct Case {
    int32_t count;
    int32_t null_at;
    bool collected;
  };
  // Indexes 16 and 39 lie past the 16 held records, while index 3 lies among them, so both ways of
  // noticing a null pointer are covered. The first three rows have no null and must be collected.
  const Case cases[] = {{16, -1, true}, {17, -1, true}, {40, -1, true}, {17, 16, false}, {40, 39, false},
                        {40, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " records, null at " << c.null_at);
    auto list = lift_audio_buffer_list(owned(numbered_list(c.count, c.null_at)));
    ASSERT_TRUE(list.ok()) << list.error().reason;
    EXPECT_EQ(list->size(), static_cast<size_t>(c.count));
    // Held records stop at 16 for counts of 16, 17 and 40 alike, so code that walks held() must
    // not take its length for the channel count.
    ASSERT_EQ(list->held().size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(list->held()[i].ptr, static_cast<int32_t>(i) == c.null_at ? 0u : (i + 1) * 4);
    }
    auto views = collect_channel_slices(list.value());
    ASSERT_EQ(views.ok(), c.collected);
    // A failed collection has no views to look at.
    if (!c.collected) continue;
    EXPECT_EQ(views->size(), static_cast<size_t>(c.count));
    EXPECT_EQ(views->held()[15].data(), reinterpret_cast<float*>(uintptr_t{64}));
  }
}

TEST(WireLift, ListCountBeyondTheDataReservesOnlyWhatTheDataHolds) {
  // The buffer is built before the counter starts, so its own allocations stay out of the
  // measurement.
  const ByteBuffer buffer = owned(be({{1000000, 4}, {1, 8}, {2, 8}}));
  const zubrik::testing::AllocationCounter counter;
  auto lifted = lift_audio_buffer_list(buffer);
  // Taken before the assertions, which may allocate themselves.
  const std::size_t largest = counter.largest();
  ASSERT_FALSE(lifted.ok());
  EXPECT_LE(largest, 1024u);  // one item and the failure text, not a million items
}

// The rule check has to come before any reading or releasing. The fields are capacity, length and
// data, so {4, 5, storage} claims five bytes in a capacity of four.
TEST(WireLift, BufferBreakingItsRulesIsRefusedUntouched) {
  uint8_t storage[4] = {1, 2, 3, 4};
  struct Case {
    ByteBuffer buffer;
    const char* rule;
  };
  // The second row breaks both null rules and expects the capacity text, which fixes the order of
  // the checks.
  const Case cases[] = {
      {{1, 0, nullptr}, "null ByteBuffer had non-zero capacity"},
      {{1, 1, nullptr}, "null ByteBuffer had non-zero capacity"},
      {{0, 1, nullptr}, "null ByteBuffer had non-zero length"},
      {{4, 5, storage}, "ByteBuffer length exceeds capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A stack pointer would crash if the buffer were released.
    auto lifted = lift_native_audio_buffer(c.buffer);
    ASSERT_FALSE(lifted.ok());
    EXPECT_TRUE(lifted.error().broken_buffer);
    // The rule stands alone here: the argument name "frame" must not appear in the text.
    EXPECT_EQ(lifted.error().status_text("frame"), c.rule);
  }
  EXPECT_EQ(storage[0], 1);
  // Null data with both counts 0 is the valid empty buffer.
  auto empty = lift_native_audio_buffer({0, 0, nullptr});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().reason, "not enough bytes remaining in buffer (0 < 8)");
}

// Validity depends on the pointer and not the length: a real address with length 0 gives an empty
// view, while null fails even with length 0.
TEST(NativeBuffer, NullPointerFailsWhateverTheLength) {
  float sample = 1.0f;
  const auto address = reinterpret_cast<uintptr_t>(&sample);
  const NativeAudioBufferMut empty{address, 0}, one{address, 1}, null_empty{0, 0}, null_frame{0, 480};
  EXPECT_TRUE(empty.samples()->empty());
  EXPECT_EQ(one.samples()->data(), &sample);
  EXPECT_FALSE(null_empty.samples().ok());
  EXPECT_FALSE(null_frame.samples().ok());

  AudioBufferList list;
  list.push({address, 1});
  list.push({address, 1});
  auto two = collect_channel_slices(list);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(two->held()[1].data(), &sample);
  // One null channel makes the whole collection fail, although the two before it are valid.
  list.push({0, 1});
  EXPECT_FALSE(collect_channel_slices(list).ok());
}

// The 63 bytes are a 4-byte variant number, a 4-byte text length and the 55 bytes of text, with no
// terminator.
TEST(WriteEnhancerError, UnalignedModelGivesSixtyThreeBytes) {
  const ByteBuffer buffer =
      write_enhancer_error({nrv_sdk::SdkError(nrv_sdk::SdkErrorKind::ModelDataUnaligned)});
  ASSERT_EQ(buffer.len, 63u);
  const std::string text = "Model error: The model data is not aligned to 64 bytes.";
  Bytes expected = be({{1, 4}, {text.size(), 4}});
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.len), expected);
  release_byte_buffer(buffer);
}

class ByteBufferExports : public ::testing::Test {
 protected:
  CallStatus status{CALL_STATUS_SUCCESS, {0, 0, nullptr}};

  // Copies the text before releasing its buffer. Call it once for each failed call, as the status
  // keeps the released pointer.
  std::string status_text() {
    std::string text(reinterpret_cast<const char*>(status.error_buffer.data), status.error_buffer.len);
    ffi_plugins_norvane_bind_bytebuffer_free(status.error_buffer, nullptr);
    return text;
  }
};

// A zero-size buffer still has to be accepted by the free function, as a host may release whatever
// it was given.
TEST_F(ByteBufferExports, AllocZeroFreesCleanly) {
  const ByteBuffer buffer = ffi_plugins_norvane_bind_bytebuffer_alloc(0, &status);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(buffer.len, 0u);
  ffi_plugins_norvane_bind_bytebuffer_free(buffer, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
}

TEST_F(ByteBufferExports, AllocGivesZeroBytes) {
  const ByteBuffer buffer = ffi_plugins_norvane_bind_bytebuffer_alloc(5, &status);
  ASSERT_EQ(buffer.len, 5u);
  EXPECT_EQ(buffer.capacity, 5u);
  EXPECT_EQ(Bytes(buffer.data, buffer.data + 5), Bytes(5, 0));
  ffi_plugins_norvane_bind_bytebuffer_free(buffer, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
}

// The copy must have its own storage, since the host keeps its bytes and frees the copy
// separately. Null with length 0 is valid input; null with length 5 and a real pointer with length
// -1 each have their own text.
TEST_F(ByteBufferExports, FromBytesCopiesAndKeepsItsRules) {
  const uint8_t bytes[] = {7, 8, 9};
  const ByteBuffer copy = ffi_plugins_norvane_bind_bytebuffer_from_bytes({3, bytes}, &status);
  EXPECT_EQ(Bytes(copy.data, copy.data + copy.len), Bytes({7, 8, 9}));
  EXPECT_EQ(copy.capacity, 3u);
  EXPECT_NE(copy.data, bytes);
  ffi_plugins_norvane_bind_bytebuffer_free(copy, &status);

  const ByteBuffer empty = ffi_plugins_norvane_bind_bytebuffer_from_bytes({0, nullptr}, &status);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);

  (void)ffi_plugins_norvane_bind_bytebuffer_from_bytes({5, nullptr}, &status);
  EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
  EXPECT_EQ(status_text(), "null ForeignBytes had non-zero length");

  // Reset by hand so that the next check sees the result of the next call and not this one.
  status.code = 0;
  (void)ffi_plugins_norvane_bind_bytebuffer_from_bytes({-1, bytes}, &status);
  EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
  EXPECT_EQ(status_text(), "bytes length negative or overflowed");
}

// The second argument is room beyond the current length: 3 bytes plus 10 more need a capacity of
// at least 13, so index 12 is the last reserved byte. A successful reserve takes the old buffer
// over, hence only the grown one is freed.
TEST_F(ByteBufferExports, ReserveKeepsContentsAndGrows) {
  const uint8_t bytes[] = {1, 2, 3};
  const ByteBuffer small = ffi_plugins_norvane_bind_bytebuffer_from_bytes({3, bytes}, &status);
  const ByteBuffer grown = ffi_plugins_norvane_bind_bytebuffer_reserve(small, 10, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
  EXPECT_EQ(grown.len, 3u);
  EXPECT_GE(grown.capacity, 13u);
  EXPECT_EQ(Bytes(grown.data, grown.data + 3), Bytes({1, 2, 3}));
  grown.data[12] = 0xff;  // the reserved room is writable
  ffi_plugins_norvane_bind_bytebuffer_free(grown, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);

  const ByteBuffer from_empty = ffi_plugins_norvane_bind_bytebuffer_reserve({0, 0, nullptr}, 4, &status);
  EXPECT_GE(from_empty.capacity, 4u);
  EXPECT_EQ(from_empty.len, 0u);
  ffi_plugins_norvane_bind_bytebuffer_free(from_empty, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
}

// 3 + (UINT64_MAX - 1) would wrap round to 1. Ownership stays with the caller on this failure, so
// the old buffer is still readable and must be freed here.
TEST_F(ByteBufferExports, ReserveOverflowLeavesTheBufferToTheHost) {
  const uint8_t bytes[] = {1, 2, 3};
  const ByteBuffer small = ffi_plugins_norvane_bind_bytebuffer_from_bytes({3, bytes}, &status);
  const ByteBuffer result = ffi_plugins_norvane_bind_bytebuffer_reserve(small, UINT64_MAX - 1, &status);
  EXPECT_EQ(result.len, 0u);
  EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
  EXPECT_EQ(status_text(), "ByteBuffer capacity overflow");
  EXPECT_EQ(small.data[2], 3);
  status.code = 0;
  ffi_plugins_norvane_bind_bytebuffer_free(small, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
}

// Non-null data with capacity 0 and length 0 keeps the rules, so free, reserve and lifting must
// each accept it by looking at the capacity before touching the pointer.
TEST_F(ByteBufferExports, AnEmptyBuffersPlaceholderIsNeverFreed) {
  // Not memory the library handed out: freeing it would crash the host.
  const ByteBuffer placeholder{0, 0, reinterpret_cast<uint8_t*>(alignof(std::max_align_t))};
  ffi_plugins_norvane_bind_bytebuffer_free(placeholder, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);

  const ByteBuffer grown = ffi_plugins_norvane_bind_bytebuffer_reserve(placeholder, 4, &status);
  EXPECT_EQ(status.code, CALL_STATUS_SUCCESS);
  EXPECT_EQ(grown.len, 0u);
  EXPECT_GE(grown.capacity, 4u);
  ffi_plugins_norvane_bind_bytebuffer_free(grown, &status);

  auto lifted = lift_enhancer_settings(placeholder);
  ASSERT_FALSE(lifted.ok());
  EXPECT_EQ(lifted.error().status_text("settings"),
            "Failed to convert arg 'settings':\nnot enough bytes remaining in buffer (0 < 4)");
}

// Both exports must refuse a broken buffer with the same text as lifting does. The last row points
// at stack storage, so a release would be caught as well.
TEST_F(ByteBufferExports, BrokenBuffersAreRefusedByFreeAndReserve) {
  uint8_t storage[2] = {};
  const ByteBuffer broken[] = {{1, 0, nullptr}, {0, 2, nullptr}, {2, 3, storage}};
  const char* rules[] = {"null ByteBuffer had non-zero capacity", "null ByteBuffer had non-zero length",
                         "ByteBuffer length exceeds capacity"};
  for (size_t i = 0; i < 3; ++i) {
    // Cleared before each call, so an error left by the previous one cannot satisfy the check.
    status.code = 0;
    ffi_plugins_norvane_bind_bytebuffer_free(broken[i], &status);
    EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
    EXPECT_EQ(status_text(), rules[i]);
    status.code = 0;
    (void)ffi_plugins_norvane_bind_bytebuffer_reserve(broken[i], 1, &status);
    EXPECT_EQ(status.code, CALL_STATUS_UNEXPECTED_ERROR);
    EXPECT_EQ(status_text(), rules[i]);
  }
}

}  // namespace
}  // namespace plugins_norvane_bind
