#pragma once

// The binding's wire: byte buffers, the big-endian encoding of the interface's
// records, and the lifting of argument buffers.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins-norvane-bind/native_buffer.hpp"
#include "plugins-norvane-bind/plugins_norvane_bind.h"
#include "plugins-norvane/error.hpp"
#include "plugins-norvane/settings.hpp"
#include "zubrik/result.hpp"

namespace plugins_norvane_bind {

using plugins_norvane::EnhancerSettings;
using plugins_norvane::PluginError;

// Byte buffers owned by the library.
ByteBuffer empty_byte_buffer();
// A buffer of size zero bytes; nothing is allocated for 0. Null data with a
// non-zero size means the memory could not be had.
ByteBuffer allocate_byte_buffer(uint64_t size);
ByteBuffer byte_buffer_from(std::string_view bytes);
// Releases a buffer that keeps its rules.
void release_byte_buffer(ByteBuffer buffer);

// The rule that a buffer from the host breaks, or null when it keeps them all.
const char* byte_buffer_rule_violation(const ByteBuffer& buffer);
const char* foreign_bytes_rule_violation(const ForeignBytes& bytes);

// Why an argument could not be lifted. A buffer that breaks its rules is
// refused untouched and reported with the rule alone; a reading failure is
// reported under the argument's name.
struct LiftFailure {
  bool broken_buffer;
  std::string reason;

  // The text of the call's unexpected-error status.
  std::string status_text(std::string_view argument) const;
};

template <typename T>
using Lifted = zubrik::Result<T, LiftFailure>;

// Each takes over the argument buffer, reads one value, checks that no byte
// is left, and releases the buffer (unless it broke its rules).
Lifted<EnhancerSettings> lift_enhancer_settings(ByteBuffer buffer);
Lifted<NativeAudioBufferMut> lift_native_audio_buffer(ByteBuffer buffer);
// Planar records are held in place (AudioBufferList), so lifting them allocates nothing.
Lifted<AudioBufferList> lift_audio_buffer_list(ByteBuffer buffer);

// The EnhancerError (variant Model, the error's message) in a new buffer.
ByteBuffer write_enhancer_error(const PluginError& error);

}  // namespace plugins_norvane_bind
