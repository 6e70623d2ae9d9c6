/*
 * Converts between serialised argument buffers and the records the library works with, and
 * serialises errors for the way back. Each lifter passes a reader function to lift, which owns the
 * buffer, runs the function and returns the value or the first failure. The read functions call
 * the reader in wire order and may return filler after a failure, so their result counts only once
 * failed() has been checked.
 */
#include "plugins_velora_ffi/records.h"

#include <algorithm>

namespace plugins_velora_ffi {
namespace {

// The two u64 words that read_native_audio_buffer takes for one item; the two must change
// together.
constexpr size_t kNativeAudioBufferBytes = 16;

template <class T, class Read>
Lifted<T> lift(ByteBuffer buffer, Read read) {
  // Frees the buffer on every return below, so the lifted value must not point into its bytes.
  const ConsumedBuffer consumed(buffer);
  WireReader reader(consumed.bytes());
  T value = read(reader);
  // A value must use up its buffer: 20 bytes for one 16-byte audio buffer leave 4 and are refused.
  if (!reader.failed() && reader.remaining() != 0) {
    reader.fail("junk data left in buffer after lifting (count: " +
                std::to_string(reader.remaining()) + ")");
  }
  if (reader.failed()) return *reader.failure();
  return value;
}

}  // namespace

ByteBuffer EnhancerError::lower() const {
  WireWriter writer;
  lower_enhancer_error(writer, *this);
  // The bytes are copied because the writer's vector dies with this call.
  return buffer_from(std::span<const uint8_t>(writer.bytes()));
}

void lower_enhancer_error(WireWriter& writer, const EnhancerError& error) {
  writer.i32(1);  // the variant Model
  // A 14-byte message makes 22 bytes: 4 for the variant, 4 for the length, then the text.
  writer.string(error.message());
}

EnhancerModel read_enhancer_model(WireReader& reader) {
  const int32_t number = reader.i32();
  if (reader.failed()) return EnhancerModel::PellinL;
  // The check must precede the cast, so no number outside 1 to 3 becomes an enum value.
  if (number < 1 || number > 3) {
    reader.fail("Invalid EnhancerModel enum value: " + std::to_string(number));
    return EnhancerModel::PellinL;
  }
  return static_cast<EnhancerModel>(number);
}

VadSettings read_vad_settings(WireReader& reader) {
  const auto f32 = [](WireReader& r) { return r.f32(); };
  VadSettings settings;
  // The statement order is the wire order. An absent field takes one byte, a present one five.
  settings.speech_hold_duration = reader.optional(f32);
  settings.sensitivity = reader.optional(f32);
  settings.minimum_speech_duration = reader.optional(f32);
  return settings;
}

EnhancerSettings read_enhancer_settings(WireReader& reader) {
  EnhancerSettings settings{};
  settings.sample_rate = reader.u32();
  settings.num_channels = reader.u16();
  settings.samples_per_channel = reader.u32();
  settings.model = read_enhancer_model(reader);
  settings.vad = read_vad_settings(reader);
  return settings;
}

NativeAudioBufferMut read_native_audio_buffer(WireReader& reader) {
  NativeAudioBufferMut buffer{};
  buffer.ptr = reader.u64();
  buffer.len = reader.u64();
  return buffer;
}

std::vector<NativeAudioBufferMut> read_native_audio_buffers(WireReader& reader) {
  std::vector<NativeAudioBufferMut> buffers;
  const std::optional<size_t> count = reader.sequence_count();
  if (!count) return buffers;
  // The count comes from the caller: reserve no more than the bytes left can hold.
  buffers.reserve(std::min(*count, reader.remaining() / kNativeAudioBufferBytes));
  // A count of 1000 over 32 bytes reserves two items and stops when the third read fails.
  for (size_t i = 0; i < *count && !reader.failed(); ++i) {
    buffers.push_back(read_native_audio_buffer(reader));
  }
  return buffers;
}

Lifted<EnhancerSettings> lift_enhancer_settings(ByteBuffer buffer) {
  return lift<EnhancerSettings>(buffer, read_enhancer_settings);
}

Lifted<NativeAudioBufferMut> lift_native_audio_buffer(ByteBuffer buffer) {
  return lift<NativeAudioBufferMut>(buffer, read_native_audio_buffer);
}

Lifted<std::vector<NativeAudioBufferMut>> lift_native_audio_buffers(ByteBuffer buffer) {
  return lift<std::vector<NativeAudioBufferMut>>(buffer, read_native_audio_buffers);
}

}  // namespace plugins_velora_ffi
