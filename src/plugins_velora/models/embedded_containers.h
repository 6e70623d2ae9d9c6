#pragma once

#include <cstdint>
#include <span>

namespace plugins_velora {

// The built-in models; the values are the interface's numbers for them.
enum class EnhancerModel : int32_t {
  PellinL = 1,  // pellin-l-16khz: 16 kHz, large
  CorvelS = 2,  // corvel-s-48khz: 48 kHz, small
  CorvelL = 3,  // corvel-l-48khz: 48 kHz, large
};

// The container of a built-in model, in the library's read-only data at a multiple of 64 bytes.
// Stops the call for a value outside the enum.
std::span<const uint8_t> embedded_container(EnhancerModel model);

}  // namespace plugins_velora
