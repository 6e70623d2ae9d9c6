// The library's binding of the Enhancer to the SDK wrapper. The wrapper and the embedded
// models are not part of the library yet: until they are, no EnhancerCore can exist, and the
// constructor stops with a message saying so.
#include "plugins_velora_ffi/enhancer/enhancer_core.h"

#include "morvex/error/error.h"

namespace plugins_velora_ffi {

struct EnhancerCore {};

namespace {

[[noreturn]] void no_models() { morvex::stop("this build of the library carries no enhancement models"); }

}  // namespace

std::variant<EnhancerCore*, EnhancerError> create_enhancer_core(const EnhancerSettings&) {
  no_models();
}

void release_enhancer_core(EnhancerCore* core) noexcept { delete core; }

std::optional<EnhancerError> process_interleaved(EnhancerCore&, std::span<float>) {
  no_models();
}

std::optional<EnhancerError> process_planar(EnhancerCore&, std::span<const std::span<float>>) {
  no_models();
}

bool is_speech_detected(EnhancerCore&) {
  no_models();
}

}  // namespace plugins_velora_ffi
