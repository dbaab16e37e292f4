#pragma once

// The Enhancer that the host's handle points to, its counted block, and the
// bodies of the exported calls.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "plugins-norvane-bind/call_status.hpp"
#include "plugins-norvane-bind/native_buffer.hpp"
#include "plugins-norvane-bind/plugins_norvane_bind.h"
#include "plugins-norvane/enhancer_inner.hpp"

namespace plugins_norvane_bind {

using plugins_norvane::EnhancerInner;
using plugins_norvane::EnhancerSettings;
using plugins_norvane::PluginError;

// A method fails with the Enhancer's error or, when the host passed a null
// sample pointer, unexpectedly.
using MethodFailure = std::variant<PluginError, ForeignNullPointer>;
template <typename T>
using MethodResult = zubrik::Result<T, MethodFailure>;

class Enhancer {
 public:
  explicit Enhancer(EnhancerInner inner) : inner_(std::move(inner)) {}

  // Each holds the lock for the whole call.
  MethodResult<zubrik::Ok> process(const NativeAudioBufferMut& frame);
  // The speech decision, read only when processing succeeded.
  MethodResult<bool> process_with_vad(const NativeAudioBufferMut& frame);
  // A null pointer ends the call before any processing.
  MethodResult<zubrik::Ok> process_planar(const AudioBufferList& channels);

  // The processor, then the VAD handle; the model stays loaded.
  void destroy() { inner_.destroy(); }

 private:
  MethodResult<zubrik::Ok> process_locked(const NativeAudioBufferMut& frame);

  std::mutex mutex_;
  EnhancerInner inner_;
};

// The shared block behind a handle: strong count, weak count, Enhancer. The
// handle is the Enhancer's address; the weak count is the block's own.
struct EnhancerBlock {
  std::atomic<int64_t> strong;
  std::atomic<int64_t> weak;
  alignas(Enhancer) unsigned char enhancer[sizeof(Enhancer)];

  // A new block holding one strong reference for the caller.
  static uint64_t create(EnhancerInner inner);
  static Enhancer& enhancer_of(uint64_t handle);
  static void clone(uint64_t handle);
  // The thread that brings the strong count to 0 destroys the Enhancer.
  static void release(uint64_t handle);
};

CallOutcome<uint64_t> invoke_new(ByteBuffer settings);
CallOutcome<zubrik::Ok> invoke_process(uint64_t handle, ByteBuffer frame);
CallOutcome<int8_t> invoke_process_with_vad(uint64_t handle, ByteBuffer frame);
CallOutcome<zubrik::Ok> invoke_process_planar(uint64_t handle, ByteBuffer channels);
CallOutcome<zubrik::Ok> invoke_free(uint64_t handle);

}  // namespace plugins_norvane_bind
