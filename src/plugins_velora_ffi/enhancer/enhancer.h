#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "plugins_velora_ffi/enhancer/enhancer_core.h"
#include "plugins_velora_ffi/records.h"

namespace plugins_velora_ffi {

// Moves a core into a new object block (one reference) and returns its handle: the address
// of the block's lock field.
uint64_t into_handle(EnhancerCore* core);

// Adds one reference to the object.
void clone_handle(uint64_t handle);

// Gives back one reference; the last one destroys the core, then frees the block.
void release_handle(uint64_t handle);

// One reference taken over from the caller, given back when the call ends on every road.
class HandleReference {
 public:
  explicit HandleReference(uint64_t handle) : handle_(handle) {}
  ~HandleReference();
  HandleReference(const HandleReference&) = delete;
  HandleReference& operator=(const HandleReference&) = delete;

  uint64_t handle() const { return handle_; }

 private:
  uint64_t handle_;
};

// The caller's floats, viewed in place.
std::span<float> as_mut_slice(const NativeAudioBufferMut& buffer);
std::vector<std::span<float>> collect_channel_slices(const std::vector<NativeAudioBufferMut>& buffers);

// The processing methods; each holds the object's lock for its whole run. A failure that
// stops one of them poisons the lock, and every later method call on the object stops.
std::optional<EnhancerError> enhancer_process(uint64_t handle, const NativeAudioBufferMut& frame);
std::variant<bool, EnhancerError> enhancer_process_with_vad(uint64_t handle,
                                                            const NativeAudioBufferMut& frame);
std::optional<EnhancerError> enhancer_process_planar(uint64_t handle,
                                                     const std::vector<NativeAudioBufferMut>& channels);

}  // namespace plugins_velora_ffi
