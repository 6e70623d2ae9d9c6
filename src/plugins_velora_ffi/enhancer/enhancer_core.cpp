// The library's binding of the Enhancer to the SDK wrapper and the embedded models.
#include "plugins_velora_ffi/enhancer/enhancer_core.h"

#include <utility>

#include "plugins_velora/models/embedded_models.h"
#include "velx_sdk/processor/processor.h"
#include "velx_sdk/vad/vad_context.h"

namespace plugins_velora_ffi {

struct EnhancerCore {
  velx_sdk::Processor processor;
  velx_sdk::VadContext vad;
};

std::variant<EnhancerCore*, EnhancerError> create_enhancer_core(const EnhancerSettings& settings) {
  // A model that cannot be loaded stops the call; nothing has been made yet.
  const velx_sdk::LoadedModel& model = plugins_velora::embedded_model(settings.model);
  velx_sdk::Result<velx_sdk::Processor> created = velx_sdk::Processor::create(model);
  if (const auto* error = std::get_if<velx_sdk::SdkError>(&created)) return EnhancerError{*error};
  // From here on a refusal or a stop releases the processor with its value.
  velx_sdk::Processor processor = std::get<velx_sdk::Processor>(std::move(created));
  if (velx_sdk::Status error = processor.initialize(
          {settings.sample_rate, settings.num_channels, settings.samples_per_channel, false})) {
    return EnhancerError{*error};
  }
  velx_sdk::VadContext vad = processor.vad_context();
  if (velx_sdk::Status refusal = apply_vad_settings(settings.vad, [&](uint32_t id, float value) {
        return vad.set_parameter(static_cast<velx_sdk::VadParameter>(id), value);
      })) {
    vad.release();
    processor.release();
    return EnhancerError{*refusal};
  }
  return new EnhancerCore{std::move(processor), std::move(vad)};
}

void release_enhancer_core(EnhancerCore* core) noexcept {
  if (core == nullptr) return;
  core->processor.release();
  core->vad.release();
  delete core;
}

std::optional<EnhancerError> process_interleaved(EnhancerCore& core, std::span<float> frame) {
  if (velx_sdk::Status error = core.processor.process_interleaved(frame)) return EnhancerError{*error};
  return std::nullopt;
}

std::optional<EnhancerError> process_planar(EnhancerCore& core, std::span<const std::span<float>> channels) {
  if (velx_sdk::Status error = core.processor.process_planar(channels)) return EnhancerError{*error};
  return std::nullopt;
}

bool is_speech_detected(EnhancerCore& core) { return core.vad.is_speech_detected(); }

}  // namespace plugins_velora_ffi
