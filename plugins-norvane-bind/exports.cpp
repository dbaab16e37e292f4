// The Enhancer's exports, the checksums, the contract version and the
// metadata records.

#include "plugins-norvane-bind/enhancer.hpp"
#include "plugins-norvane-bind/exports.hpp"
#include "plugins-norvane-bind/metadata.hpp"

using namespace plugins_norvane_bind;

namespace {

// A buffer takes three slots in the order capacity, len, data, with the address held as an
// integer.
ByteBuffer buffer_from_slots(const uint64_t* slots) {
  return ByteBuffer{slots[0], slots[1], reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(slots[2]))};
}

// Replaces the lowest byte and keeps the other seven: slot 0x1234 with value 1 becomes 0x1201. The
// cast to uint8_t prevents sign extension, since a negative value would otherwise set the upper
// bytes as well.
void write_low_byte(uint64_t& slot, int8_t value) { slot = (slot & ~uint64_t{0xff}) | static_cast<uint8_t>(value); }

// Fills four slots: the code, then the error buffer in the order buffer_from_slots reads. The
// upper seven bytes of the first slot keep what the host had there, so only its low byte carries
// the code.
void status_to_slots(const CallStatus& status, uint64_t* slots) {
  write_low_byte(slots[0], status.code);
  slots[1] = status.error_buffer.capacity;
  slots[2] = status.error_buffer.len;
  slots[3] = reinterpret_cast<uintptr_t>(status.error_buffer.data);
}

// A successful call does not write the status, so it has to start out as success with an empty
// buffer; status_to_slots copies every field either way.
CallStatus fresh_status() { return CallStatus{CALL_STATUS_SUCCESS, empty_byte_buffer()}; }

// The slot form of a method that returns nothing: handle and buffer in, status out.
template <void (*plain)(uint64_t, ByteBuffer, CallStatus*)>
void unit_method_in_slots(const uint64_t* args, uint64_t* returns) {
  CallStatus status = fresh_status();
  // Slot 0 is the handle and slots 1 to 3 are the buffer, so args needs four slots. The status
  // fills returns from slot 0, also four.
  plain(args[0], buffer_from_slots(args + 1), &status);
  status_to_slots(status, returns);
}

}  // namespace

NRV_BIND_EXPORT uint64_t bind_plugins_norvane_bind_fn_constructor_enhancer_new(ByteBuffer settings,
                                                                               CallStatus* status) {
  // The failure value 0 cannot be mistaken for a handle, because a handle is the address of a live
  // Enhancer.
  return call_with_status<uint64_t>(status, [&] { return invoke_new(settings); }, 0);
}

NRV_BIND_EXPORT void bind_plugins_norvane_bind_fn_method_enhancer_process(uint64_t handle, ByteBuffer frame,
                                                                          CallStatus* status) {
  // Ok carries no data for the host, so the returned value is dropped and the status alone tells
  // success from failure.
  call_with_status<zubrik::Ok>(status, [&] { return invoke_process(handle, frame); }, {});
}

NRV_BIND_EXPORT int8_t bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(uint64_t handle,
                                                                                     ByteBuffer frame,
                                                                                     CallStatus* status) {
  // A failed call returns 0, the same value as no speech, so the result means something only after
  // the status has been checked.
  return call_with_status<int8_t>(status, [&] { return invoke_process_with_vad(handle, frame); }, 0);
}

NRV_BIND_EXPORT void bind_plugins_norvane_bind_fn_method_enhancer_process_planar(uint64_t handle,
                                                                                 ByteBuffer channels,
                                                                                 CallStatus* status) {
  call_with_status<zubrik::Ok>(status, [&] { return invoke_process_planar(handle, channels); }, {});
}

NRV_BIND_EXPORT uint64_t bind_plugins_norvane_bind_fn_clone_enhancer(uint64_t handle, CallStatus*) {
  // Only the count changes, and the same number goes back to the host. Each clone must be balanced
  // by one method call or one free, as both use up a reference. An impossible count trips the
  // assertion in clone instead of reaching the status.
  EnhancerBlock::clone(handle);
  return handle;
}

NRV_BIND_EXPORT void bind_plugins_norvane_bind_fn_free_enhancer(uint64_t handle, CallStatus* status) {
  // Gives up one reference only. A method call running on another thread holds its own, so the
  // Enhancer outlives this call until that one ends.
  call_with_status<zubrik::Ok>(status, [&] { return invoke_free(handle); }, {});
}

NRV_BIND_EXPORT void bind_ffibuffer_plugins_norvane_bind_fn_constructor_enhancer_new(const uint64_t* args,
                                                                                     uint64_t* returns) {
  CallStatus status = fresh_status();
  // There is no handle to pass in, so the settings buffer starts at slot 0. The new handle takes
  // the first return slot and the status the next four, five in all.
  returns[0] = bind_plugins_norvane_bind_fn_constructor_enhancer_new(buffer_from_slots(args), &status);
  status_to_slots(status, returns + 1);
}

NRV_BIND_EXPORT void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process(const uint64_t* args,
                                                                                    uint64_t* returns) {
  unit_method_in_slots<bind_plugins_norvane_bind_fn_method_enhancer_process>(args, returns);
}

NRV_BIND_EXPORT void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process_with_vad(const uint64_t* args,
                                                                                             uint64_t* returns) {
  CallStatus status = fresh_status();
  // The result is one byte wide, so only the low byte of the first return slot is written and the
  // host must ignore the rest. The status follows in slots 1 to 4.
  write_low_byte(returns[0], bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(
                                 args[0], buffer_from_slots(args + 1), &status));
  status_to_slots(status, returns + 1);
}

NRV_BIND_EXPORT void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process_planar(const uint64_t* args,
                                                                                           uint64_t* returns) {
  unit_method_in_slots<bind_plugins_norvane_bind_fn_method_enhancer_process_planar>(args, returns);
}

// The checksum functions and the contract version take no CallStatus: they return constants and
// have no failure to report.
NRV_BIND_EXPORT uint16_t bind_plugins_norvane_bind_checksum_constructor_enhancer_new() {
  return metadata::CHECKSUM_CONSTRUCTOR_ENHANCER_NEW;
}
NRV_BIND_EXPORT uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process() {
  return metadata::CHECKSUM_METHOD_ENHANCER_PROCESS;
}
NRV_BIND_EXPORT uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process_with_vad() {
  return metadata::CHECKSUM_METHOD_ENHANCER_PROCESS_WITH_VAD;
}
NRV_BIND_EXPORT uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process_planar() {
  return metadata::CHECKSUM_METHOD_ENHANCER_PROCESS_PLANAR;
}

NRV_BIND_EXPORT uint32_t ffi_plugins_norvane_bind_bind_contract_version() { return metadata::CONTRACT_VERSION; }

// The metadata records; each symbol is exactly as long as its record.
#define NRV_BIND_META(symbol, record)                                              \
  NRV_BIND_EXPORT const std::array<uint8_t, metadata::record.size()> symbol;       \
  const std::array<uint8_t, metadata::record.size()> symbol = metadata::record

// Each use first declares the symbol as extern "C" and then defines it. Without that declaration,
// a const at namespace scope would have internal linkage and not be exported.
NRV_BIND_META(BIND_META_NAMESPACE_PLUGINS_NORVANE_BIND, NAMESPACE);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_INTERFACE_ENHANCER, INTERFACE_ENHANCER);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_CONSTRUCTOR_ENHANCER_NEW, CONSTRUCTOR_ENHANCER_NEW);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_METHOD_ENHANCER_PROCESS, METHOD_ENHANCER_PROCESS);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_METHOD_ENHANCER_PROCESS_WITH_VAD, METHOD_ENHANCER_PROCESS_WITH_VAD);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_METHOD_ENHANCER_PROCESS_PLANAR, METHOD_ENHANCER_PROCESS_PLANAR);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_RECORD_ENHANCERSETTINGS, RECORD_ENHANCERSETTINGS);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_RECORD_VADSETTINGS, RECORD_VADSETTINGS);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_RECORD_NATIVEAUDIOBUFFERMUT, RECORD_NATIVEAUDIOBUFFERMUT);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_ENUM_ENHANCERMODEL, ENUM_ENHANCERMODEL);
NRV_BIND_META(BIND_META_PLUGINS_NORVANE_BIND_ERROR_ENHANCERERROR, ERROR_ENHANCERERROR);
