// The byte-buffer exports: how the host gets, grows and gives back the
// library's buffers.

#include <cstring>
#include <limits>

#include "plugins-norvane-bind/call_status.hpp"
#include "plugins-norvane-bind/exports.hpp"
#include "plugins-norvane-bind/wire.hpp"

using namespace plugins_norvane_bind;

namespace {

// Refuses a host buffer that breaks its rules, untouched, with status 2.
bool refuse_broken(const char* rule, CallStatus* status) {
  // A null rule means the buffer passed, and the status stays as it was. On true the caller must
  // return at once without using the buffer.
  if (rule == nullptr) return false;
  status->code = CALL_STATUS_UNEXPECTED_ERROR;
  status->error_buffer = byte_buffer_from(rule);
  return true;
}

// Allocation failure shows up as a length other than the one asked for, not as an exception. A
// request for 0 bytes that yields length 0 counts as success.
CallOutcome<ByteBuffer> allocated_or_unexpected(ByteBuffer buffer, uint64_t wanted) {
  if (buffer.len != wanted) return UnexpectedError{"out of memory"};
  return buffer;
}

}  // namespace

NRV_BIND_EXPORT ByteBuffer ffi_plugins_norvane_bind_bytebuffer_alloc(uint64_t size, CallStatus* status) {
  return call_with_status(
      status, [&] { return allocated_or_unexpected(allocate_byte_buffer(size), size); }, empty_byte_buffer());
}

NRV_BIND_EXPORT ByteBuffer ffi_plugins_norvane_bind_bytebuffer_from_bytes(ForeignBytes bytes, CallStatus* status) {
  if (refuse_broken(foreign_bytes_rule_violation(bytes), status)) return empty_byte_buffer();
  const auto copy = [&] {
    const auto size = static_cast<uint64_t>(bytes.len);
    ByteBuffer buffer = allocate_byte_buffer(size);
    // The copy waits for a full-size allocation. Size 0 is skipped because memcpy must not be
    // given a null pointer, even for zero bytes.
    if (buffer.len == size && size != 0) std::memcpy(buffer.data, bytes.data, size);
    return allocated_or_unexpected(buffer, size);
  };
  return call_with_status(status, copy, empty_byte_buffer());
}

NRV_BIND_EXPORT void ffi_plugins_norvane_bind_bytebuffer_free(ByteBuffer buffer, CallStatus* status) {
  if (refuse_broken(byte_buffer_rule_violation(buffer), status)) return;
  release_byte_buffer(buffer);
}

NRV_BIND_EXPORT ByteBuffer ffi_plugins_norvane_bind_bytebuffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                                     CallStatus* status) {
  if (refuse_broken(byte_buffer_rule_violation(buffer), status)) return empty_byte_buffer();
  // On any failure the argument buffer stays the host's, unchanged.
  const auto grow = [&]() -> CallOutcome<ByteBuffer> {
    // The limit is tested by subtraction because the sum itself would wrap. With len 10 the
    // largest accepted additional is the maximum minus 10.
    if (additional > std::numeric_limits<uint64_t>::max() - buffer.len) {
      return UnexpectedError{"ByteBuffer capacity overflow"};
    }
    const uint64_t wanted = buffer.len + additional;
    // With len 10 and capacity 16, an additional of 6 returns the same buffer; 7 needs 17 bytes
    // and moves to a new one.
    if (wanted <= buffer.capacity) return buffer;
    ByteBuffer grown = allocate_byte_buffer(wanted);
    if (grown.len != wanted) return UnexpectedError{"out of memory"};
    if (buffer.len != 0) std::memcpy(grown.data, buffer.data, buffer.len);
    // The new buffer arrives with len equal to wanted. Setting it back to the old content length
    // turns the rest into spare capacity.
    grown.len = buffer.len;
    // The old buffer goes last, after the final step that can fail and after its bytes have been
    // copied.
    release_byte_buffer(buffer);
    return grown;
  };
  return call_with_status(status, grow, empty_byte_buffer());
}
