#include "plugins_velora_ffi/enhancer/enhancer.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <type_traits>

#include "morvex/error/error.h"

namespace plugins_velora_ffi {
namespace {

// A mutex with a poisoned flag: a failure that stops a locked call sets the flag, and every
// later locker stops instead of touching state that may be half updated.
struct PoisonableLock {
  std::mutex mutex;
  bool poisoned = false;
};

// One Enhancer. The handle is the address of `lock`, not of the block.
struct EnhancerBlock {
  std::atomic<int64_t> strong{1};
  // No operation hands out weak references: it only keeps the block until the state is gone.
  std::atomic<int64_t> weak{1};
  PoisonableLock lock;
  EnhancerCore* state = nullptr;
};
static_assert(std::is_standard_layout_v<EnhancerBlock>);

bool plausible_handle(uint64_t handle) {
  return handle != 0 && handle % alignof(EnhancerBlock) == 0;
}

EnhancerBlock& block_of(uint64_t handle) {
  // Any other stale or made-up handle cannot be told apart from a live one.
  morvex::check(plausible_handle(handle), "Foreign language passed a null or misaligned handle");
  return *reinterpret_cast<EnhancerBlock*>(handle - offsetof(EnhancerBlock, lock));
}

// Runs `body` on the object's core with its lock held.
template <class Body>
auto with_locked_core(uint64_t handle, Body&& body) -> decltype(body(std::declval<EnhancerCore&>())) {
  EnhancerBlock& block = block_of(handle);
  std::lock_guard guard(block.lock.mutex);
  morvex::check(!block.lock.poisoned,
                "Enhancer lock poisoned: an earlier call on this object stopped unexpectedly");
  try {
    return body(*block.state);
  } catch (...) {
    block.lock.poisoned = true;
    throw;
  }
}

}  // namespace

uint64_t into_handle(EnhancerCore* core) {
  auto* block = new EnhancerBlock;
  block->state = core;
  return reinterpret_cast<uint64_t>(&block->lock);
}

void clone_handle(uint64_t handle) {
  std::atomic<int64_t>& strong = block_of(handle).strong;
  // Saturates instead of wrapping: an object with that many references simply lives on.
  int64_t count = strong.load(std::memory_order_relaxed);
  while (count < std::numeric_limits<int64_t>::max() &&
         !strong.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
  }
}

void release_handle(uint64_t handle) {
  EnhancerBlock& block = block_of(handle);
  if (block.strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  release_enhancer_core(block.state);
  block.state = nullptr;
  if (block.weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &block;
}

HandleReference::~HandleReference() {
  if (plausible_handle(handle_)) release_handle(handle_);
}

std::span<float> as_mut_slice(const NativeAudioBufferMut& buffer) {
  morvex::check(buffer.ptr != 0, "Foreign language passed a null pointer");
  morvex::check(buffer.ptr % alignof(float) == 0, "Foreign language passed a misaligned pointer");
  // The span must be addressable: no byte count past the largest object size or the end of
  // the address space.
  constexpr uint64_t kMaxSamples = std::numeric_limits<ptrdiff_t>::max() / sizeof(float);
  morvex::check(buffer.len <= kMaxSamples &&
                    buffer.len * sizeof(float) <= std::numeric_limits<uintptr_t>::max() - buffer.ptr,
                "Foreign language passed a buffer length that overflows the address space");
  return {reinterpret_cast<float*>(static_cast<uintptr_t>(buffer.ptr)), static_cast<size_t>(buffer.len)};
}

std::vector<std::span<float>> collect_channel_slices(const std::vector<NativeAudioBufferMut>& buffers) {
  std::vector<std::span<float>> slices;
  slices.reserve(buffers.size());
  for (const NativeAudioBufferMut& buffer : buffers) slices.push_back(as_mut_slice(buffer));
  return slices;
}

std::optional<EnhancerError> enhancer_process(uint64_t handle, const NativeAudioBufferMut& frame) {
  return with_locked_core(handle, [&](EnhancerCore& core) {
    return process_interleaved(core, as_mut_slice(frame));
  });
}

std::variant<bool, EnhancerError> enhancer_process_with_vad(uint64_t handle,
                                                            const NativeAudioBufferMut& frame) {
  return with_locked_core(handle, [&](EnhancerCore& core) -> std::variant<bool, EnhancerError> {
    if (auto error = process_interleaved(core, as_mut_slice(frame))) return *std::move(error);
    return is_speech_detected(core);
  });
}

std::optional<EnhancerError> enhancer_process_planar(uint64_t handle,
                                                     const std::vector<NativeAudioBufferMut>& channels) {
  return with_locked_core(handle, [&](EnhancerCore& core) {
    const std::vector<std::span<float>> slices = collect_channel_slices(channels);
    return process_planar(core, slices);
  });
}

}  // namespace plugins_velora_ffi
