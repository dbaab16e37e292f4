/* The exported interface of libplugins_norvane_bind.so, for hosts written in C or C++. */
#ifndef PLUGINS_NORVANE_BIND_H
#define PLUGINS_NORVANE_BIND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes allocated and released by the library; data is null only when both counts are 0. */
typedef struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} ByteBuffer;

/* Bytes owned by the host, lent for one call. */
typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

enum {
  CALL_STATUS_SUCCESS = 0,
  CALL_STATUS_ERROR = 1,            /* error_buffer holds a serialised EnhancerError */
  CALL_STATUS_UNEXPECTED_ERROR = 2, /* error_buffer holds a UTF-8 message */
};

/* Set code to 0 before each call; written only when the call fails. The host
   releases error_buffer with ffi_plugins_norvane_bind_bytebuffer_free. */
typedef struct CallStatus {
  int8_t code;
  ByteBuffer error_buffer;
} CallStatus;

/* Enhancer: constructor, methods, handle. Every method consumes one reference
   to the handle, so clone it before each call. */
uint64_t bind_plugins_norvane_bind_fn_constructor_enhancer_new(ByteBuffer settings, CallStatus* status);
void bind_plugins_norvane_bind_fn_method_enhancer_process(uint64_t handle, ByteBuffer frame, CallStatus* status);
int8_t bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(uint64_t handle, ByteBuffer frame,
                                                                     CallStatus* status);
void bind_plugins_norvane_bind_fn_method_enhancer_process_planar(uint64_t handle, ByteBuffer channels,
                                                                 CallStatus* status);
uint64_t bind_plugins_norvane_bind_fn_clone_enhancer(uint64_t handle, CallStatus* status);
void bind_plugins_norvane_bind_fn_free_enhancer(uint64_t handle, CallStatus* status);

/* Slot forms: arguments and results in arrays of 8-byte slots. */
void bind_ffibuffer_plugins_norvane_bind_fn_constructor_enhancer_new(const uint64_t* args, uint64_t* returns);
void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process(const uint64_t* args, uint64_t* returns);
void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process_with_vad(const uint64_t* args,
                                                                             uint64_t* returns);
void bind_ffibuffer_plugins_norvane_bind_fn_method_enhancer_process_planar(const uint64_t* args,
                                                                           uint64_t* returns);

uint16_t bind_plugins_norvane_bind_checksum_constructor_enhancer_new(void);
uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process(void);
uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process_with_vad(void);
uint16_t bind_plugins_norvane_bind_checksum_method_enhancer_process_planar(void);
uint32_t ffi_plugins_norvane_bind_bind_contract_version(void);

ByteBuffer ffi_plugins_norvane_bind_bytebuffer_alloc(uint64_t size, CallStatus* status);
ByteBuffer ffi_plugins_norvane_bind_bytebuffer_from_bytes(ForeignBytes bytes, CallStatus* status);
void ffi_plugins_norvane_bind_bytebuffer_free(ByteBuffer buffer, CallStatus* status);
ByteBuffer ffi_plugins_norvane_bind_bytebuffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status);

/* Asynchronous-call scaffolding of the binding scheme. No method is
   asynchronous, so no future handle is ever issued: cancel and free ignore
   theirs, and poll and complete end the process, as any handle given to them
   is a host defect. */
typedef void (*FutureContinuation)(uint64_t callback_data, int8_t poll_code);

#define PLUGINS_NORVANE_BIND_FUTURE_FUNCTIONS(suffix, T)                                                     \
  void ffi_plugins_norvane_bind_call_future_poll_##suffix(uint64_t handle, FutureContinuation continuation, \
                                                          uint64_t callback_data);                         \
  void ffi_plugins_norvane_bind_call_future_cancel_##suffix(uint64_t handle);                               \
  T ffi_plugins_norvane_bind_call_future_complete_##suffix(uint64_t handle, CallStatus* status);            \
  void ffi_plugins_norvane_bind_call_future_free_##suffix(uint64_t handle);

#define PLUGINS_NORVANE_BIND_FUTURE_TYPES(X) \
  X(u8, uint8_t)                             \
  X(i8, int8_t)                              \
  X(u16, uint16_t)                           \
  X(i16, int16_t)                            \
  X(u32, uint32_t)                           \
  X(i32, int32_t)                            \
  X(u64, uint64_t)                           \
  X(i64, int64_t)                            \
  X(f32, float)                              \
  X(f64, double)                             \
  X(byte_buffer, ByteBuffer)                 \
  X(void, void)

PLUGINS_NORVANE_BIND_FUTURE_TYPES(PLUGINS_NORVANE_BIND_FUTURE_FUNCTIONS)

#ifdef __cplusplus
}
#endif

#endif
