/*
 * Runs the host's calls on an Enhancer that lives in a reference-counted heap block and is named
 * by an integer handle. A method call takes over one of the host's references, lifts the
 * byte-buffer argument, runs under the Enhancer's mutex and maps the result to a CallOutcome. The
 * reference is given up even when the call fails, so a host that wants to keep its handle clones
 * it before each method call. The last release tears down the Enhancer and then the block.
 */
#include "plugins-norvane-bind/enhancer.hpp"

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

#include "plugins-norvane-bind/wire.hpp"

namespace plugins_norvane_bind {

// block_of relies on offsetof, which is only guaranteed for standard-layout types.
static_assert(std::is_standard_layout_v<EnhancerBlock>);
static_assert(offsetof(EnhancerBlock, strong) == 0 && offsetof(EnhancerBlock, weak) == 8);

// The caller must hold mutex_. The lock is not taken here because std::mutex is not recursive and
// process_with_vad needs it beyond the processing step.
MethodResult<zubrik::Ok> Enhancer::process_locked(const NativeAudioBufferMut& frame) {
  auto samples = frame.samples();
  if (!samples) return zubrik::fail(samples.error());
  if (auto status = inner_.processor().process_interleaved(samples.value()); !status) {
    return zubrik::fail(PluginError{status.error()});
  }
  return zubrik::Ok{};
}

MethodResult<zubrik::Ok> Enhancer::process(const NativeAudioBufferMut& frame) {
  std::lock_guard lock(mutex_);
  return process_locked(frame);
}

MethodResult<bool> Enhancer::process_with_vad(const NativeAudioBufferMut& frame) {
  // One lock spans both steps, so no other thread's frame can come between the processing and the
  // speech decision read after it.
  std::lock_guard lock(mutex_);
  if (auto processed = process_locked(frame); !processed) return zubrik::fail(processed.error());
  return inner_.vad().is_speech_detected();
}

MethodResult<zubrik::Ok> Enhancer::process_planar(const AudioBufferList& channels) {
  std::lock_guard lock(mutex_);
  auto views = collect_channel_slices(channels);
  if (!views) return zubrik::fail(views.error());
  if (auto status = inner_.processor().process_planar(views.value()); !status) {
    return zubrik::fail(PluginError{status.error()});
  }
  return zubrik::Ok{};
}

uint64_t EnhancerBlock::create(EnhancerInner inner) {
  auto* block = new EnhancerBlock;
  block->strong.store(1, std::memory_order_relaxed);
  // This single weak count stands for all strong references together; release drops it once the
  // Enhancer is gone. Relaxed stores suffice because no other thread knows the block before the
  // handle is returned.
  block->weak.store(1, std::memory_order_relaxed);
  new (block->enhancer) Enhancer(std::move(inner));
  return reinterpret_cast<uintptr_t>(block->enhancer);
}

namespace {

EnhancerBlock& block_of(uint64_t handle) {
  // Steps back from the Enhancer's address to the start of its block. With the member at offset
  // 16, handle 0x1010 leads to the block at 0x1000.
  return *reinterpret_cast<EnhancerBlock*>(static_cast<uintptr_t>(handle) - offsetof(EnhancerBlock, enhancer));
}

}  // namespace

Enhancer& EnhancerBlock::enhancer_of(uint64_t handle) {
  return *std::launder(reinterpret_cast<Enhancer*>(static_cast<uintptr_t>(handle)));
}

void EnhancerBlock::clone(uint64_t handle) {
  // fetch_add returns the count before the increment, and a value of 0 or less means the handle
  // was already released. Relaxed order is enough because the caller already owns a reference that
  // keeps the block alive.
  const int64_t before = block_of(handle).strong.fetch_add(1, std::memory_order_relaxed);
  NRV_ASSERT(before > 0 && before < std::numeric_limits<int64_t>::max(),
             "Enhancer reference count overflow (count %lld)", static_cast<long long>(before));
}

void EnhancerBlock::release(uint64_t handle) {
  EnhancerBlock& block = block_of(handle);
  // With two references, the first release reads 2 and returns, and the second reads 1 and
  // continues. The acquire-release order makes the other threads' earlier work on the Enhancer
  // visible before it is destroyed.
  if (block.strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Enhancer& enhancer = enhancer_of(handle);
  enhancer.destroy();
  // The destructor is called by hand because the Enhancer was built by placement new in a byte
  // array, which deleting the block would not destroy. destroy() must come first, while the
  // members still exist.
  enhancer.~Enhancer();
  if (block.weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &block;
}

namespace {

// The host's reference to a handle, taken over for one method call and
// released on every path when the call ends.
class TakenReference {
 public:
  explicit TakenReference(uint64_t handle) : handle_(handle) {}
  // A copy would release the same reference a second time.
  TakenReference(const TakenReference&) = delete;
  TakenReference& operator=(const TakenReference&) = delete;
  ~TakenReference() { EnhancerBlock::release(handle_); }

  Enhancer& enhancer() const { return EnhancerBlock::enhancer_of(handle_); }

 private:
  uint64_t handle_;
};

template <typename T>
CallOutcome<T> method_failure(const MethodFailure& failure) {
  if (const auto* error = std::get_if<PluginError>(&failure)) return CallError{write_enhancer_error(*error)};
  return UnexpectedError{ForeignNullPointer::MESSAGE};
}

// Lifts the argument outside the lock, then runs the method.
template <typename T, typename Lift, typename Method>
CallOutcome<T> invoke_method(uint64_t handle, ByteBuffer argument, std::string_view argument_name, Lift lift,
                             Method method) {
  // Taken before the lift, so a failed lift also gives up the reference. Being declared first, it
  // is destroyed last and keeps the Enhancer alive until the result has been converted.
  const TakenReference reference(handle);
  auto lifted = lift(argument);
  if (!lifted) return UnexpectedError{lifted.error().status_text(argument_name)};
  auto result = method(reference.enhancer(), lifted.value());
  if (!result) return method_failure<T>(result.error());
  // For the VAD call this turns the bool into an int8_t, 1 for speech and 0 for none.
  return T(result.value());
}

}  // namespace

CallOutcome<uint64_t> invoke_new(ByteBuffer settings) {
  auto lifted = lift_enhancer_settings(settings);
  if (!lifted) return UnexpectedError{lifted.error().status_text("settings")};
  auto inner = EnhancerInner::create(lifted.value());
  if (!inner) return CallError{write_enhancer_error(inner.error())};
  // The block is allocated only after both the lift and the creation succeeded, so a reported
  // failure leaves no handle to free.
  return EnhancerBlock::create(std::move(inner).value());
}

CallOutcome<zubrik::Ok> invoke_process(uint64_t handle, ByteBuffer frame) {
  return invoke_method<zubrik::Ok>(handle, frame, "frame", lift_native_audio_buffer,
                                   [](Enhancer& enhancer, const NativeAudioBufferMut& buffer) {
                                     return enhancer.process(buffer);
                                   });
}

CallOutcome<int8_t> invoke_process_with_vad(uint64_t handle, ByteBuffer frame) {
  return invoke_method<int8_t>(handle, frame, "frame", lift_native_audio_buffer,
                               [](Enhancer& enhancer, const NativeAudioBufferMut& buffer) {
                                 return enhancer.process_with_vad(buffer);
                               });
}

CallOutcome<zubrik::Ok> invoke_process_planar(uint64_t handle, ByteBuffer channels) {
  return invoke_method<zubrik::Ok>(handle, channels, "channels", lift_audio_buffer_list,
                                   [](Enhancer& enhancer, const AudioBufferList& buffers) {
                                     return enhancer.process_planar(buffers);
                                   });
}

CallOutcome<zubrik::Ok> invoke_free(uint64_t handle) {
  EnhancerBlock::release(handle);
  return zubrik::Ok{};
}

}  // namespace plugins_norvane_bind
