#pragma once

#include <cstdint>

#include "velora/core.h"
#include "velx_sdk/error/sdk_error.h"

namespace velx_sdk {

// The voice-activity parameters of VadContext::set_parameter.
enum class VadParameter : uint32_t {
  SpeechHoldDuration = VadParameter_SpeechHoldDuration,        // seconds
  Sensitivity = VadParameter_Sensitivity,                      // 1 to 15
  MinimumSpeechDuration = VadParameter_MinimumSpeechDuration,  // seconds, 0 to 1
};

class Processor;

// A voice-activity handle of a processor. It keeps its own reference to the processor's
// voice-activity block, so it and its processor may be released in either order. Released when
// the value is discarded; move-only.
class VadContext {
 public:
  VadContext(VadContext&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  VadContext& operator=(VadContext&& other) noexcept;
  VadContext(const VadContext&) = delete;
  VadContext& operator=(const VadContext&) = delete;
  ~VadContext() { release(); }

  // Whether the last hop that went through the enhancement path held speech.
  bool is_speech_detected() const;
  // Takes effect at the start of the next process call.
  Status set_parameter(VadParameter parameter, float value) const;

  // Destroys the core handle; later calls on this value are not allowed. Runs by itself when the
  // value is discarded, and does nothing the second time.
  void release() noexcept;

 private:
  friend class Processor;
  explicit VadContext(VadHandle* handle) : handle_(handle) {}
  VadHandle* handle_;  // null only after a move
};

}  // namespace velx_sdk
