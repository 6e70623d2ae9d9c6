/*
 * Moves, queries and destroys a core voice-activity handle that one VadContext owns at a time.
 */
#include "velx_sdk/vad/vad_context.h"

#include <utility>

namespace velx_sdk {

VadContext& VadContext::operator=(VadContext&& other) noexcept {
  // Without this test a self-move would destroy the handle in release() and leave the object with
  // null.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool VadContext::is_speech_detected() const {
  bool speech = false;
  detail::check_success(vad_context_is_speech_detected(handle_, &speech));
  return speech;
}

Status VadContext::set_parameter(VadParameter parameter, float value) const {
  return handle_error(vad_context_set_parameter(handle_, static_cast<uint32_t>(parameter), value));
}

void VadContext::release() noexcept {
  if (handle_ != nullptr) vad_context_destroy(std::exchange(handle_, nullptr));
}

}  // namespace velx_sdk
