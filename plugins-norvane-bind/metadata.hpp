/*
 * Describes the exported interface as byte strings that the compiler computes. A function in build
 * appends one record to a Builder, finish runs that function during constant evaluation and copies
 * the result into an array of the exact length, and checksum condenses the constructor and method
 * arrays to 16 bits. Because the hash covers the finished bytes, rewording a documentation string
 * or swapping two entries alters its input as much as changing a type does.
 */
#pragma once

// The metadata records from which a bindings generator builds the host's
// classes, built at compile time, and the checksums of the function records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plugins_norvane_bind::metadata {

inline constexpr uint32_t CONTRACT_VERSION = 30;

// Every record below starts with its kind byte and then this name, and named_type repeats it
// before the type's own name.
inline constexpr std::string_view MODULE = "plugins_norvane_bind";

// Record kinds and type codes of the metadata grammar.
namespace kind {
inline constexpr uint8_t METHOD = 1, RECORD = 2, ENUM = 3, INTERFACE = 4, NAMESPACE = 6, CONSTRUCTOR = 7;
}
namespace type {
// OPTIONAL and SEQUENCE are prefixes, so the element type's code follows them: an optional f32 is
// the bytes 12, 8. RESULT is followed by the success type and then the error type.
inline constexpr uint8_t U16 = 1, U32 = 2, U64 = 3, F32 = 8, BOOL = 10, OPTIONAL = 12, RECORD = 13, ENUM = 14,
                         OBJECT = 16, SEQUENCE = 17, RESULT = 23, UNIT = 255;
}

// An append-only byte string with room for 512 bytes. The records are built in constant
// evaluation, where an index past the array is a compile error, so a record that outgrows the
// capacity stops the build.
class Builder {
 public:
  constexpr Builder& byte(uint8_t value) {
    bytes_[len_++] = value;
    return *this;
  }
  // A u8 length and the bytes.
  constexpr Builder& name(std::string_view text) {
    // The cast keeps the low eight bits, so a name may have at most 255 bytes. "new" becomes 3,
    // 'n', 'e', 'w'.
    byte(static_cast<uint8_t>(text.size()));
    for (char ch : text) byte(static_cast<uint8_t>(ch));
    return *this;
  }
  // A little-endian u16 length and the bytes; empty means none.
  constexpr Builder& doc(std::string_view text) {
    // Low byte first: a text of 300 bytes is announced as 44, 1, since 300 = 1 * 256 + 44. An
    // empty text still writes its two zero bytes.
    byte(static_cast<uint8_t>(text.size() & 0xff));
    byte(static_cast<uint8_t>(text.size() >> 8));
    for (char ch : text) byte(static_cast<uint8_t>(ch));
    return *this;
  }
  // Types naming a record, enum or object of this module.
  constexpr Builder& named_type(uint8_t code, std::string_view type_name) { return byte(code).name(MODULE).name(type_name); }

  constexpr size_t size() const { return len_; }
  constexpr uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  std::array<uint8_t, 512> bytes_{};
  size_t len_ = 0;
};

// The built bytes as an array of exactly their length.
template <Builder (*build)()>
constexpr auto finish() {
  // Must be constexpr, because its size becomes the array bound on the next line. For the same
  // reason build is a template argument: a function parameter would not be a constant expression.
  constexpr Builder built = build();
  std::array<uint8_t, built.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = built[i];
  return out;
}

// 64-bit FNV-1a over the record, folded to 16 bits by XOR of its quarters.
template <size_t N>
constexpr uint16_t checksum(const std::array<uint8_t, N>& record) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t byte : record) {
    // XOR comes before the multiplication; the other order is FNV-1 and gives different values.
    // The product wraps modulo 2^64, which the algorithm relies on.
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  // The cast keeps the low 16 bits, so each shift brings one quarter into place:
  // 0x1111222233334444 gives 0x4444 ^ 0x3333 ^ 0x2222 ^ 0x1111 = 0x4444.
  return static_cast<uint16_t>(hash ^ (hash >> 16) ^ (hash >> 32) ^ (hash >> 48));
}

namespace build {

// The prefix shared by the constructor and the methods. It is returned by value, and the caller
// continues its own copy with the argument count.
constexpr Builder function_head(uint8_t record_kind, std::string_view function) {
  Builder b;
  b.byte(record_kind).name(MODULE).name("Enhancer").name(function).byte(0);  // not asynchronous
  return b;
}

// Returns result of <success> or EnhancerError.
constexpr Builder& error_type(Builder& b) { return b.named_type(type::ENUM, "EnhancerError"); }

constexpr Builder namespace_record() {
  Builder b;
  b.byte(kind::NAMESPACE).name(MODULE).name(MODULE);
  return b;
}

constexpr Builder interface_enhancer() {
  Builder b;
  b.byte(kind::INTERFACE).name(MODULE).name("Enhancer").doc("Norvane audio enhancer.");
  return b;
}

constexpr Builder constructor_new() {
  Builder b = function_head(kind::CONSTRUCTOR, "new");
  b.byte(1).name("settings").named_type(type::RECORD, "EnhancerSettings").byte(0);
  b.byte(type::RESULT).named_type(type::OBJECT, "Enhancer");
  error_type(b).doc(
      "Creates a new audio filter with the provided settings. The number of samples per channel in every call "
      "is fixed here; the interface documents 10ms frames.");
  return b;
}

// A method with one argument of record type NativeAudioBufferMut, or a sequence of them.
constexpr Builder method(std::string_view function, std::string_view argument, bool sequence, uint8_t success,
                         std::string_view documentation) {
  Builder b = function_head(kind::METHOD, function);
  b.byte(1).name(argument);
  if (sequence) b.byte(type::SEQUENCE);
  b.named_type(type::RECORD, "NativeAudioBufferMut").byte(0);
  // The success type is written as a bare code, so only types that need no name fit here, such as
  // UNIT and BOOL.
  b.byte(type::RESULT).byte(success);
  error_type(b).doc(documentation);
  return b;
}

constexpr Builder method_process() {
  return method("process", "frame", false, type::UNIT, "Process an interleaved, 10ms frame.");
}

constexpr Builder method_process_with_vad() {
  return method("process_with_vad", "frame", false, type::BOOL,
                "Process an interleaved, 10ms frame. Returns vad information alongside the mutated frame.");
}

constexpr Builder method_process_planar() {
  return method("process_planar", "channels", true, type::UNIT, "Process a planar, 10ms frame.");
}

// field_count goes out before the fields, so it must equal the number that the caller appends
// afterwards.
constexpr Builder record_head(std::string_view record, uint8_t field_count) {
  Builder b;
  b.byte(kind::RECORD).name(MODULE).name(record).byte(field_count);
  return b;
}

// The field order is the order in which host::settings_record encodes the values, with the three
// VAD options last. Reordering either side alone would make the description disagree with the
// bytes.
constexpr Builder record_enhancer_settings() {
  Builder b = record_head("EnhancerSettings", 5);
  b.name("sample_rate").byte(type::U32).byte(0).doc("");
  b.name("num_channels").byte(type::U16).byte(0).doc("");
  b.name("samples_per_channel").byte(type::U32).byte(0).doc("");
  b.name("model").named_type(type::ENUM, "EnhancerModel").byte(0).doc("");
  b.name("vad").named_type(type::RECORD, "VadSettings").byte(0).doc("");
  b.doc("");
  return b;
}

constexpr Builder record_vad_settings() {
  Builder b = record_head("VadSettings", 3);
  for (std::string_view field : {"speech_hold_duration", "sensitivity", "minimum_speech_duration"}) {
    b.name(field).byte(type::OPTIONAL).byte(type::F32).byte(0).doc("");
  }
  b.doc("");
  return b;
}

constexpr Builder record_native_audio_buffer_mut() {
  Builder b = record_head("NativeAudioBufferMut", 2);
  b.name("ptr").byte(type::U64).byte(0).doc("Pointer to the buffer.");
  b.name("len").byte(type::U64).byte(0).doc("Number of f32 samples in the buffer (not bytes).");
  b.doc("A buffer owned by and whose lifetime is managed by the foreign language.");
  return b;
}

// The order of the variants matters: the host encoding numbers them from 1 in this sequence, so
// TobrinS is 2.
constexpr Builder enum_enhancer_model() {
  Builder b;
  b.byte(kind::ENUM).name(MODULE).name("EnhancerModel").byte(0).byte(0).byte(3);  // plain enum, 3 variants
  for (std::string_view variant : {"WendrelL", "TobrinS", "TobrinL"}) b.name(variant).byte(0).byte(0).doc("");
  b.byte(0).doc("");
  return b;
}

// Shares the kind byte of a plain enum; the 2 after the name, where the other has 0, tells them
// apart.
constexpr Builder error_enhancer_error() {
  Builder b;
  b.byte(kind::ENUM).name(MODULE).name("EnhancerError").byte(2).byte(0).byte(1);  // error enum, 1 variant
  b.name("Model").doc("");
  b.byte(0).doc("");
  return b;
}

}  // namespace build

inline constexpr auto NAMESPACE = finish<build::namespace_record>();
inline constexpr auto INTERFACE_ENHANCER = finish<build::interface_enhancer>();
inline constexpr auto CONSTRUCTOR_ENHANCER_NEW = finish<build::constructor_new>();
inline constexpr auto METHOD_ENHANCER_PROCESS = finish<build::method_process>();
inline constexpr auto METHOD_ENHANCER_PROCESS_WITH_VAD = finish<build::method_process_with_vad>();
inline constexpr auto METHOD_ENHANCER_PROCESS_PLANAR = finish<build::method_process_planar>();
inline constexpr auto RECORD_ENHANCERSETTINGS = finish<build::record_enhancer_settings>();
inline constexpr auto RECORD_VADSETTINGS = finish<build::record_vad_settings>();
inline constexpr auto RECORD_NATIVEAUDIOBUFFERMUT = finish<build::record_native_audio_buffer_mut>();
inline constexpr auto ENUM_ENHANCERMODEL = finish<build::enum_enhancer_model>();
inline constexpr auto ERROR_ENHANCERERROR = finish<build::error_enhancer_error>();

// Only functions have checksums, one for each checksum function declared in the C header.
inline constexpr uint16_t CHECKSUM_CONSTRUCTOR_ENHANCER_NEW = checksum(CONSTRUCTOR_ENHANCER_NEW);
inline constexpr uint16_t CHECKSUM_METHOD_ENHANCER_PROCESS = checksum(METHOD_ENHANCER_PROCESS);
inline constexpr uint16_t CHECKSUM_METHOD_ENHANCER_PROCESS_WITH_VAD = checksum(METHOD_ENHANCER_PROCESS_WITH_VAD);
inline constexpr uint16_t CHECKSUM_METHOD_ENHANCER_PROCESS_PLANAR = checksum(METHOD_ENHANCER_PROCESS_PLANAR);

}  // namespace plugins_norvane_bind::metadata
