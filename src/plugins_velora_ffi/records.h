#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugins_velora/models/embedded_containers.h"
#include "plugins_velora_ffi/native_buffer/byte_buffer.h"
#include "plugins_velora_ffi/native_buffer/wire.h"
#include "velx_sdk/error/sdk_error.h"

namespace plugins_velora_ffi {

// The built-in models; the values are the wire numbers (declared order, counted from 1).
using plugins_velora::EnhancerModel;

// Voice-activity settings; an absent field keeps the core's default.
struct VadSettings {
  std::optional<float> speech_hold_duration;
  std::optional<float> sensitivity;
  std::optional<float> minimum_speech_duration;
};

struct EnhancerSettings {
  uint32_t sample_rate;
  uint16_t num_channels;
  uint32_t samples_per_channel;
  EnhancerModel model;
  VadSettings vad;
};

// A float buffer owned by the foreign caller: `len` counts 32-bit samples, not bytes.
struct NativeAudioBufferMut {
  uint64_t ptr;
  uint64_t len;
};

// The error of the Enhancer's operations. Its one variant, Model, carries the SDK's error.
struct EnhancerError {
  velx_sdk::SdkError error;

  std::string message() const { return "Model error: " + error.message(); }
  // The serialised error in a new buffer that the caller frees.
  ByteBuffer lower() const;
};

void lower_enhancer_error(WireWriter& writer, const EnhancerError& error);

EnhancerModel read_enhancer_model(WireReader& reader);
VadSettings read_vad_settings(WireReader& reader);
EnhancerSettings read_enhancer_settings(WireReader& reader);
NativeAudioBufferMut read_native_audio_buffer(WireReader& reader);
std::vector<NativeAudioBufferMut> read_native_audio_buffers(WireReader& reader);

// A lifted argument, or why it could not be read. Each lifter consumes its buffer; an
// inconsistent buffer stops the call and is left untouched.
template <class T>
using Lifted = std::variant<T, ReadFailure>;

Lifted<EnhancerSettings> lift_enhancer_settings(ByteBuffer buffer);
Lifted<NativeAudioBufferMut> lift_native_audio_buffer(ByteBuffer buffer);
Lifted<std::vector<NativeAudioBufferMut>> lift_native_audio_buffers(ByteBuffer buffer);

}  // namespace plugins_velora_ffi
