#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "plugins_velora_ffi/records.h"

namespace plugins_velora_ffi {

// The state behind an Enhancer's lock: the SDK processor and its voice-activity context.
// Defined where the library binds the SDK; the Enhancer object only holds and forwards it.
struct EnhancerCore;

// Makes the model's processor, initialises it for the settings' fixed frame size, makes its
// voice-activity context and applies the present voice-activity fields. A refusal by the SDK
// comes back as the error after what was made has been released.
std::variant<EnhancerCore*, EnhancerError> create_enhancer_core(const EnhancerSettings& settings);

// Releases the processor, then the voice-activity context, then the core itself.
void release_enhancer_core(EnhancerCore* core) noexcept;

std::optional<EnhancerError> process_interleaved(EnhancerCore& core, std::span<float> frame);
std::optional<EnhancerError> process_planar(EnhancerCore& core, std::span<const std::span<float>> channels);
bool is_speech_detected(EnhancerCore& core);

// Passes the present voice-activity fields to `set_parameter(id, value)` as parameters 0, 1
// and 2, in that order; the first refusal stops the walk and is the result.
template <class SetParameter>
auto apply_vad_settings(const VadSettings& vad, SetParameter&& set_parameter)
    -> decltype(set_parameter(uint32_t{0}, 0.0f)) {
  const std::optional<float> values[] = {vad.speech_hold_duration, vad.sensitivity,
                                         vad.minimum_speech_duration};
  for (uint32_t id = 0; id < 3; ++id) {
    if (!values[id]) continue;
    if (auto refusal = set_parameter(id, *values[id])) return refusal;
  }
  return {};
}

}  // namespace plugins_velora_ffi
