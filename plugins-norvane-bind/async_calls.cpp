// The binding scheme's asynchronous-call functions. The interface has no
// asynchronous method, so no future handle exists for them to act on.

#include <cinttypes>

#include "plugins-norvane-bind/exports.hpp"
#include "zubrik/assert.hpp"

namespace {

// The condition is the constant false, so each call fails the assertion with the handle in its
// text. The unreachable marker keeps the [[noreturn]] promise, which is what lets the complete
// functions below have a result type and no return statement.
[[noreturn]] void no_such_future(uint64_t handle) {
  NRV_ASSERT(false, "future handle %" PRIu64 " was never issued: this library has no asynchronous calls", handle);
  __builtin_unreachable();
}

}  // namespace

// Makes four exports for one result type: the suffix is pasted into each name, and T is used by
// complete alone. Poll and complete end in no_such_future, while cancel and free accept whatever
// handle they get and do nothing.
#define NRV_FUTURE_EXPORTS(suffix, T)                                                                        \
  NRV_BIND_EXPORT void ffi_plugins_norvane_bind_call_future_poll_##suffix(uint64_t handle, FutureContinuation, \
                                                                          uint64_t) {                         \
    no_such_future(handle);                                                                                   \
  }                                                                                                           \
  NRV_BIND_EXPORT T ffi_plugins_norvane_bind_call_future_complete_##suffix(uint64_t handle, CallStatus*) {     \
    no_such_future(handle);                                                                                   \
  }                                                                                                           \
  /* Nothing to cancel or release. */                                                                        \
  NRV_BIND_EXPORT void ffi_plugins_norvane_bind_call_future_cancel_##suffix(uint64_t) {}                       \
  NRV_BIND_EXPORT void ffi_plugins_norvane_bind_call_future_free_##suffix(uint64_t) {}

PLUGINS_NORVANE_BIND_FUTURE_TYPES(NRV_FUTURE_EXPORTS)
