// A stand-in for the library's binding to the SDK, so that the Enhancer object can be tested
// through the exported functions with an observable core. It refuses what the SDK wrapper and
// the core would refuse in the cases the tests use (with the SDK's errors), passes audio
// through unchanged, and calls a frame speech when it holds a non-zero sample. A NaN in a
// frame stands for an internal failure inside the core; it counts the cores alive and records
// which voice-activity parameters the last construction applied.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "morvex/error/error.h"
#include "plugins_velora_ffi/enhancer/enhancer_core.h"
#include "plugins_velora_ffi/export.h"
#include "velora/core.h"

namespace plugins_velora_ffi {
namespace {

EnhancerError refused(int32_t code) { return {velx_sdk::SdkError::from_code(code)}; }

std::atomic<int64_t> live_cores{0};
std::atomic<uint32_t> applied_parameters{0};

// Refuses a NaN frame as the core would stop on a broken invariant; else reports speech.
bool scan(std::span<const float> samples) {
  bool speech = false;
  for (float sample : samples) {
    morvex::check(!std::isnan(sample), "stand-in core stopped on a NaN sample");
    speech = speech || sample != 0.0f;
  }
  return speech;
}

}  // namespace

struct EnhancerCore {
  uint16_t num_channels;
  uint32_t num_frames;
  bool speech = false;
};

std::variant<EnhancerCore*, EnhancerError> create_enhancer_core(const EnhancerSettings& settings) {
  if (settings.sample_rate < 8000 || settings.sample_rate > 192000 || settings.num_channels == 0 ||
      settings.samples_per_channel == 0) {
    return refused(ResultCode_AudioConfigUnsupported);
  }
  auto* core = new EnhancerCore{settings.num_channels, settings.samples_per_channel};
  ++live_cores;
  applied_parameters = 0;
  constexpr float kLimits[3][2] = {{0.0f, 0.2f}, {1.0f, 15.0f}, {0.0f, 1.0f}};
  auto refusal = apply_vad_settings(settings.vad, [&](uint32_t id, float value) -> std::optional<EnhancerError> {
    if (!(value >= kLimits[id][0] && value <= kLimits[id][1])) return refused(ResultCode_ParameterOutOfRange);
    applied_parameters |= 1u << id;
    return std::nullopt;
  });
  if (refusal) {
    release_enhancer_core(core);
    return *refusal;
  }
  return core;
}

void release_enhancer_core(EnhancerCore* core) noexcept {
  if (core == nullptr) return;
  --live_cores;
  delete core;
}

std::optional<EnhancerError> process_interleaved(EnhancerCore& core, std::span<float> frame) {
  if (frame.size() % core.num_channels != 0 || frame.size() / core.num_channels != core.num_frames) {
    return refused(ResultCode_AudioConfigMismatch);
  }
  core.speech = scan(frame);
  return std::nullopt;
}

std::optional<EnhancerError> process_planar(EnhancerCore& core, std::span<const std::span<float>> channels) {
  if (channels.size() != core.num_channels) return refused(ResultCode_AudioConfigMismatch);
  bool speech = false;
  for (std::span<float> channel : channels) {
    if (channel.size() != core.num_frames) return refused(ResultCode_AudioConfigMismatch);
    speech = scan(channel) || speech;
  }
  core.speech = speech;
  return std::nullopt;
}

bool is_speech_detected(EnhancerCore& core) { return core.speech; }

}  // namespace plugins_velora_ffi

// What the tests observe of the stand-in: the number of live cores, and a bit per voice-
// activity parameter that the last construction applied.
extern "C" VELORA_FFI_EXPORT int64_t standin_live_cores() { return plugins_velora_ffi::live_cores; }
extern "C" VELORA_FFI_EXPORT uint32_t standin_applied_parameters() {
  return plugins_velora_ffi::applied_parameters;
}
