// Fuzzes argument lifting and the byte-buffer exports. The first input byte
// picks the target; the rest is the argument's bytes. Every successful lift
// must encode back to exactly the input (a planar list as far as it is held),
// and every failure must carry one of the lifting texts.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plugins-norvane-bind/host_encoding.hpp"
#include "plugins-norvane-bind/wire.hpp"
#include "zubrik/assert.hpp"

using namespace plugins_norvane_bind;

namespace {

// The record holds the enum value plus one, so the enumerator with value 0 is written as 1.
std::vector<uint8_t> encode(const EnhancerSettings& s) {
  return host::settings_record(s.sample_rate, s.num_channels, s.samples_per_channel,
                               static_cast<int32_t>(s.model) + 1, s.vad.speech_hold_duration, s.vad.sensitivity,
                               s.vad.minimum_speech_duration);
}

// The address is made of fuzz input, so it is carried as a number and must not be read through.
std::vector<uint8_t> encode(const NativeAudioBufferMut& b) {
  return host::frame_record(reinterpret_cast<const float*>(static_cast<uintptr_t>(b.ptr)), b.len);
}

// The count and the held records; those past them are not kept.
std::vector<uint8_t> encode(const AudioBufferList& list) {
  std::vector<std::pair<const float*, uint64_t>> frames;
  for (const auto& b : list.held()) {
    frames.emplace_back(reinterpret_cast<const float*>(static_cast<uintptr_t>(b.ptr)), b.len);
  }
  std::vector<uint8_t> bytes = host::frame_list(frames);
  const auto count = static_cast<uint32_t>(list.size());
  // frame_list counted only the held records, so the first four bytes are overwritten with the
  // full count, highest byte first. A count of 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  return bytes;
}

template <typename T>
size_t encoded_size(const T& value) {
  return encode(value).size();
}
// Counts all records, held or not, which the shortened encoding cannot show: 4 bytes of count and
// 16 per record, so three records make 52.
size_t encoded_size(const AudioBufferList& list) { return 4 + 16 * list.size(); }

// Only the beginnings are compared, because some of the texts go on with values that depend on the
// input.
bool known_reason(const std::string& reason) {
  for (std::string_view prefix : {"not enough bytes remaining in buffer (", "unexpected tag byte for Option",
                                  "Invalid EnhancerModel enum value: ", "out of range integral type conversion attempted",
                                  "junk data left in buffer after lifting (count: "}) {
    if (reason.starts_with(prefix)) return true;
  }
  return false;
}

ByteBuffer host_buffer(const uint8_t* data, size_t size) {
  CallStatus status{};
  // The length travels as int32_t, so the size must fit in one. An empty input is passed with a
  // null pointer.
  const ByteBuffer buffer = ffi_plugins_norvane_bind_bytebuffer_from_bytes(
      {static_cast<int32_t>(size), size == 0 ? nullptr : data}, &status);
  NRV_ASSERT(status.code == 0 && buffer.len == size, "from_bytes failed");
  return buffer;
}

template <typename Lift>
void check_lift(Lift lift, const uint8_t* data, size_t size) {
  auto lifted = lift(host_buffer(data, size));
  if (lifted.ok()) {
    const auto round_trip = encode(lifted.value());
    // The size check proves that the lift accounted for every input byte. The comparison covers
    // only the bytes encoded, which for a long list can be fewer than the input.
    NRV_ASSERT(encoded_size(lifted.value()) == size && round_trip.size() <= size &&
                   std::memcmp(round_trip.data(), data, round_trip.size()) == 0,
               "lifted value does not encode back to its bytes");
  } else {
    // host_buffer yields a well-formed buffer, so a failure blamed on the buffer itself would be
    // wrong here.
    NRV_ASSERT(!lifted.error().broken_buffer && known_reason(lifted.error().reason), "unknown lifting failure: %s",
               lifted.error().reason.c_str());
  }
}

void check_byte_buffers(const uint8_t* data, size_t size) {
  if (size < 2) return;
  CallStatus status{};
  // Bytes 2 and 5 ask for 37 more bytes; the largest request is 4335.
  const size_t additional = data[0] * 16 + data[1];
  ByteBuffer buffer = host_buffer(data + 2, size - 2);
  // The returned buffer replaces the argument, which may have been released and must not be used
  // again.
  buffer = ffi_plugins_norvane_bind_bytebuffer_reserve(buffer, additional, &status);
  NRV_ASSERT(status.code == 0 && buffer.len == size - 2 && buffer.capacity >= buffer.len + additional,
             "reserve broke the buffer");
  NRV_ASSERT(buffer.len == 0 || std::memcmp(buffer.data, data + 2, buffer.len) == 0, "reserve changed the bytes");
  if (buffer.capacity > buffer.len) buffer.data[buffer.capacity - 1] = 0xa5;  // the room is writable

  // The same buffer with a length beyond its capacity is refused and left alone.
  ByteBuffer broken = buffer;
  // The result is at least one more than the capacity, whatever the first byte is.
  broken.len = buffer.capacity + 1 + data[0];
  ffi_plugins_norvane_bind_bytebuffer_free(broken, &status);
  NRV_ASSERT(status.code == CALL_STATUS_UNEXPECTED_ERROR || buffer.data == nullptr, "broken buffer accepted");
  if (status.code != 0) {
    // The error text is a library buffer too and has to be freed. The null status works because
    // the free writes to it only when it refuses a buffer.
    ffi_plugins_norvane_bind_bytebuffer_free(status.error_buffer, nullptr);
    // Success never clears an old code, so without this reset the check after the next free would
    // still see the refusal.
    status = CallStatus{};
  }
  // The refused call released nothing, so the intact descriptor still has to be freed here.
  ffi_plugins_norvane_bind_bytebuffer_free(buffer, &status);
  NRV_ASSERT(status.code == 0, "free failed");

  const ByteBuffer zeros = ffi_plugins_norvane_bind_bytebuffer_alloc(additional, &status);
  NRV_ASSERT(status.code == 0 && zeros.len == additional, "alloc failed");
  for (size_t i = 0; i < zeros.len; ++i) NRV_ASSERT(zeros.data[i] == 0, "alloc gave non-zero bytes");
  ffi_plugins_norvane_bind_bytebuffer_free(zeros, &status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t body_size = size - 1;
  switch (data[0] % 4) {
    case 0: check_lift(lift_enhancer_settings, body, body_size); break;
    case 1: check_lift(lift_native_audio_buffer, body, body_size); break;
    case 2: {
      check_lift(lift_audio_buffer_list, body, body_size);
      // Lifts the bytes again from a new buffer, because check_lift does not hand back its list.
      auto list = lift_audio_buffer_list(host_buffer(body, body_size));
      if (list.ok()) {
        auto views = collect_channel_slices(list.value());
        // Nulls among records that were not kept are known only through this flag; the loop adds
        // those in the held ones. Collecting the views must fail exactly when either kind exists.
        bool any_null = list->null_past_held();
        for (const auto& b : list->held()) any_null |= b.ptr == 0;
        NRV_ASSERT(views.ok() != any_null, "null pointers and views disagree");
        NRV_ASSERT(!views.ok() || views->size() == list->size(), "views and records differ in number");
      }
      break;
    }
    default: check_byte_buffers(body, body_size); break;
  }
  return 0;
}
