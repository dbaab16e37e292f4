/*
 * Turns argument buffers into typed values and errors into bytes. An exported lift passes a read
 * function to the shared template, which checks the buffer's rules, reads through one cursor,
 * rejects leftover bytes and releases the buffer on the way out. Reading errors are kept in the
 * cursor and looked at once at the end, so the read functions can run through their fields in wire
 * order. Buffers are made with calloc and released with free, so the two sides have to stay
 * paired.
 */
#include "plugins-norvane-bind/wire.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace plugins_norvane_bind {

using plugins_norvane::EnhancerModel;
using plugins_norvane::VadSettings;

namespace {

// The variant number that opens a written error, ahead of the text length.
constexpr int32_t ENHANCER_ERROR_MODEL = 1;

// A cursor over an argument's bytes. The first failure sticks: later reads
// return zeros and leave the message alone, so a reader never reads past a
// failure into the caller's result.
class Reader {
 public:
  // Borrows the bytes, which must outlive the reader.
  Reader(const uint8_t* data, uint64_t len) : data_(data), remaining_(len) {}

  uint8_t u8() { return static_cast<uint8_t>(big_endian(1)); }
  uint16_t u16() { return static_cast<uint16_t>(big_endian(2)); }
  uint32_t u32() { return static_cast<uint32_t>(big_endian(4)); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() { return big_endian(8); }
  // Reinterprets the bits without a range check, so NaN and infinities pass through: 0x40c00000 is
  // 6.0.
  float f32() { return std::bit_cast<float>(u32()); }

  std::optional<float> optional_f32() {
    const uint8_t tag = u8();
    if (failed()) return std::nullopt;
    if (tag == 0) return std::nullopt;
    if (tag != 1) {
      fail("unexpected tag byte for Option");
      return std::nullopt;
    }
    // If the value is cut short this returns a present 0.0, so callers must go by failed() and not
    // by the result.
    return f32();
  }

  void fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
    }
  }

  bool failed() const { return failed_; }
  uint64_t remaining() const { return remaining_; }
  std::string& error() { return error_; }

 private:
  // Checks the length before touching the data, and a failed read does not move the cursor. Bytes
  // shift in from the top: 00 00 bb 80 gives 187 * 256 + 128 = 48000. At most 8 bytes fit the
  // result.
  uint64_t big_endian(size_t n) {
    if (failed_) return 0;
    if (remaining_ < n) {
      fail("not enough bytes remaining in buffer (" + std::to_string(remaining_) + " < " + std::to_string(n) + ")");
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | data_[i];
    data_ += n;
    remaining_ -= n;
    return value;
  }

  const uint8_t* data_;
  uint64_t remaining_;
  bool failed_ = false;
  std::string error_;
};

NativeAudioBufferMut read_native_audio_buffer(Reader& reader) {
  NativeAudioBufferMut buffer{};
  buffer.ptr = reader.u64();
  buffer.len = reader.u64();
  return buffer;
}

EnhancerSettings read_enhancer_settings(Reader& reader) {
  EnhancerSettings settings{};
  settings.sample_rate = reader.u32();
  settings.num_channels = reader.u16();
  settings.samples_per_channel = reader.u32();
  const int32_t model = reader.i32();
  if (reader.failed()) return settings;
  // The range is checked before the cast, since the wire counts models from 1 and the enum from 0:
  // wire value 3 becomes 2.
  if (model < 1 || model > 3) {
    reader.fail("Invalid EnhancerModel enum value: " + std::to_string(model));
    return settings;
  }
  settings.model = static_cast<EnhancerModel>(model - 1);
  VadSettings& vad = settings.vad;
  vad.speech_hold_duration = reader.optional_f32();
  vad.sensitivity = reader.optional_f32();
  vad.minimum_speech_duration = reader.optional_f32();
  return settings;
}

AudioBufferList read_audio_buffer_list(Reader& reader) {
  AudioBufferList list;
  const int32_t count = reader.i32();
  if (reader.failed()) return list;
  if (count < 0) {
    reader.fail("out of range integral type conversion attempted");
    return list;
  }
  // The count is not trusted for reserving memory. A count of 1000000 over one record pushes that
  // record and stops when the second cannot be read.
  for (int32_t i = 0; i < count && !reader.failed(); ++i) {
    const NativeAudioBufferMut item = read_native_audio_buffer(reader);
    // A record whose length is missing is half read and must not enter the list.
    if (!reader.failed()) list.push(item);
  }
  return list;
}

// A broken buffer returns before the release guard exists, so its pointer is neither read nor
// freed. After that the guard frees the bytes at scope exit, so what the read function returns
// must not point into them.
template <typename Read>
auto lift(ByteBuffer buffer, Read read) -> Lifted<decltype(read(std::declval<Reader&>()))> {
  if (const char* rule = byte_buffer_rule_violation(buffer)) {
    return zubrik::fail(LiftFailure{true, rule});
  }
  // Released however the reading ends, a throwing one included.
  struct Release {
    ByteBuffer buffer;
    ~Release() { release_byte_buffer(buffer); }
  } const release{buffer};
  Reader reader(buffer.data, buffer.len);
  auto value = read(reader);
  // Leftover bytes are reported only after a complete reading, so they cannot hide an earlier
  // failure.
  if (!reader.failed() && reader.remaining() != 0) {
    reader.fail("junk data left in buffer after lifting (count: " + std::to_string(reader.remaining()) + ")");
  }
  if (reader.failed()) return zubrik::fail(LiftFailure{false, std::move(reader.error())});
  return value;
}

void put_be(uint8_t* out, uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

ByteBuffer empty_byte_buffer() { return ByteBuffer{0, 0, nullptr}; }

ByteBuffer allocate_byte_buffer(uint64_t size) {
  if (size == 0) return empty_byte_buffer();
  // The comparison keeps a 64-bit size from being shortened where size_t is narrower.
  auto* data = static_cast<uint8_t*>(size <= std::numeric_limits<size_t>::max() ? std::calloc(size, 1) : nullptr);
  return ByteBuffer{data == nullptr ? 0 : size, data == nullptr ? 0 : size, data};
}

ByteBuffer byte_buffer_from(std::string_view bytes) {
  ByteBuffer buffer = allocate_byte_buffer(bytes.size());
  // A failed allocation has length 0, so comparing lengths detects it, while empty input passes as
  // 0 == 0.
  NRV_ASSERT(buffer.len == bytes.size(), "out of memory for a byte buffer of %zu bytes", bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
  return buffer;
}

void release_byte_buffer(ByteBuffer buffer) {
  // An empty buffer's data may be a placeholder the host never allocated.
  if (buffer.capacity != 0) std::free(buffer.data);
}

// Checks run in order, so null data with both counts set reports the capacity. Non-null data with
// both counts 0 passes.
const char* byte_buffer_rule_violation(const ByteBuffer& buffer) {
  if (buffer.data == nullptr && buffer.capacity != 0) return "null ByteBuffer had non-zero capacity";
  if (buffer.data == nullptr && buffer.len != 0) return "null ByteBuffer had non-zero length";
  if (buffer.data != nullptr && buffer.len > buffer.capacity) return "ByteBuffer length exceeds capacity";
  return nullptr;
}

const char* foreign_bytes_rule_violation(const ForeignBytes& bytes) {
  if (bytes.data != nullptr && bytes.len < 0) return "bytes length negative or overflowed";
  if (bytes.data == nullptr && bytes.len != 0) return "null ForeignBytes had non-zero length";
  return nullptr;
}

std::string LiftFailure::status_text(std::string_view argument) const {
  if (broken_buffer) return reason;
  std::string text = "Failed to convert arg '";
  text += argument;
  text += "':\n";
  text += reason;
  return text;
}

Lifted<EnhancerSettings> lift_enhancer_settings(ByteBuffer buffer) { return lift(buffer, read_enhancer_settings); }

Lifted<NativeAudioBufferMut> lift_native_audio_buffer(ByteBuffer buffer) {
  return lift(buffer, read_native_audio_buffer);
}

Lifted<AudioBufferList> lift_audio_buffer_list(ByteBuffer buffer) {
  return lift(buffer, read_audio_buffer_list);
}

ByteBuffer write_enhancer_error(const PluginError& error) {
  const std::string message = error.message();
  NRV_ASSERT(message.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()),
             "error message of %zu bytes cannot be written", message.size());
  // Variant and length take 8 bytes, so a 55-byte message gives 63.
  std::string bytes(8 + message.size(), '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  put_be(out, static_cast<uint32_t>(ENHANCER_ERROR_MODEL));
  put_be(out + 4, static_cast<uint32_t>(message.size()));
  std::memcpy(out + 8, message.data(), message.size());
  return byte_buffer_from(bytes);
}

}  // namespace plugins_norvane_bind
