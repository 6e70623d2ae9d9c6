// Read-only records that describe the foreign interface to the binding generator. Nothing in
// the library reads them; their bytes, and the order of fields, arguments and variants in
// them, must match the exported functions and the wire layouts of the records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins_velora_ffi/export.h"

namespace plugins_velora_ffi {
namespace {

constexpr std::string_view kModule = "plugins_velora_ffi";

enum Kind : uint8_t { kMethod = 1, kRecord = 2, kEnumOrError = 3, kObject = 4, kNamespace = 6, kConstructor = 7 };

enum TypeCode : uint8_t {
  kU16 = 0x01,
  kU32 = 0x02,
  kU64 = 0x03,
  kF32 = 0x08,
  kBool = 0x0a,
  kOptional = 0x0c,
  kRecordType = 0x0d,
  kEnumType = 0x0e,
  kObjectType = 0x10,
  kSequence = 0x11,
  kResult = 0x17,
};
constexpr uint8_t kNoValue = 0xff;

// Builds one record at compile time; overrunning the scratch space or a length field fails
// the build instead of writing a wrong record.
struct RecordWriter {
  std::array<uint8_t, 512> bytes{};
  size_t size = 0;

  constexpr void u8(uint8_t value) {
    if (size == bytes.size()) throw "interface record too long";
    bytes[size++] = value;
  }
  constexpr void raw(std::string_view text) {
    for (char c : text) u8(static_cast<uint8_t>(c));
  }
  // u8 byte count, then the bytes.
  constexpr void text(std::string_view value) {
    if (value.size() > 0xff) throw "short text too long";
    u8(static_cast<uint8_t>(value.size()));
    raw(value);
  }
  // u16 little-endian byte count (0: no documentation), then the bytes.
  constexpr void doc(std::string_view value) {
    if (value.size() > 0xffff) throw "doc text too long";
    u8(static_cast<uint8_t>(value.size() & 0xff));
    u8(static_cast<uint8_t>(value.size() >> 8));
    raw(value);
  }
  // A type that names a record, enum, error or object of this module.
  constexpr void named_type(TypeCode code, std::string_view name) {
    u8(code);
    text(kModule);
    text(name);
  }
  constexpr void header(Kind kind, std::string_view name) {
    u8(kind);
    text(kModule);
    text(name);
  }
  // A field of a record: name, type, no default, documentation.
  template <class Type>
  constexpr void field(std::string_view name, Type type, std::string_view documentation = {}) {
    text(name);
    type(*this);
    u8(0);
    doc(documentation);
  }
};

template <RecordWriter (*Build)()>
constexpr auto record_bytes() {
  constexpr RecordWriter record = Build();
  std::array<uint8_t, record.size> out{};
  for (size_t i = 0; i < record.size; ++i) out[i] = record.bytes[i];
  return out;
}

constexpr auto u16_type = [](RecordWriter& w) { w.u8(kU16); };
constexpr auto u32_type = [](RecordWriter& w) { w.u8(kU32); };
constexpr auto u64_type = [](RecordWriter& w) { w.u8(kU64); };
constexpr auto optional_f32_type = [](RecordWriter& w) {
  w.u8(kOptional);
  w.u8(kF32);
};
constexpr auto audio_buffer_type = [](RecordWriter& w) { w.named_type(kRecordType, "NativeAudioBufferMut"); };

// The constructor and the methods share one layout: one argument, a result with EnhancerError.
template <class ArgumentType, class ResultValue>
constexpr RecordWriter callable(Kind kind, std::string_view name, std::string_view argument,
                                ArgumentType argument_type, ResultValue result_value,
                                std::string_view documentation) {
  RecordWriter w;
  w.header(kind, "Enhancer");
  w.text(name);
  w.u8(0);  // not asynchronous
  w.u8(1);  // one argument
  w.text(argument);
  argument_type(w);
  w.u8(0);  // no default
  w.u8(kResult);
  result_value(w);
  w.named_type(kEnumType, "EnhancerError");
  w.doc(documentation);
  return w;
}

constexpr auto no_value = [](RecordWriter& w) { w.u8(kNoValue); };

constexpr RecordWriter namespace_record() {
  RecordWriter w;
  w.u8(kNamespace);
  w.text(kModule);  // library name
  w.text(kModule);  // namespace name
  return w;
}

constexpr RecordWriter enhancer_object() {
  RecordWriter w;
  w.header(kObject, "Enhancer");
  w.doc("Velora audio enhancer.");
  return w;
}

constexpr RecordWriter enhancer_new() {
  return callable(
      kConstructor, "new", "settings", [](RecordWriter& w) { w.named_type(kRecordType, "EnhancerSettings"); },
      [](RecordWriter& w) { w.named_type(kObjectType, "Enhancer"); },
      "Creates a new audio filter with the provided settings.");
}

constexpr RecordWriter enhancer_process() {
  return callable(kMethod, "process", "frame", audio_buffer_type, no_value,
                  "Process an interleaved, 10ms frame.");
}

constexpr RecordWriter enhancer_process_with_vad() {
  return callable(kMethod, "process_with_vad", "frame", audio_buffer_type,
                  [](RecordWriter& w) { w.u8(kBool); },
                  "Process an interleaved, 10ms frame. Returns vad information alongside the mutated frame.");
}

constexpr RecordWriter enhancer_process_planar() {
  return callable(
      kMethod, "process_planar", "channels",
      [](RecordWriter& w) {
        w.u8(kSequence);
        audio_buffer_type(w);
      },
      no_value, "Process a planar, 10ms frame.");
}

// Variants in declared order: their positions, counted from 1, are the wire values.
constexpr RecordWriter enhancer_model_enum() {
  RecordWriter w;
  w.header(kEnumOrError, "EnhancerModel");
  w.u8(0);  // shape: enum
  w.u8(0);  // no discriminant type
  w.u8(3);
  for (std::string_view variant : {"PellinL", "CorvelS", "CorvelL"}) {
    w.text(variant);
    w.u8(0);  // no discriminant
    w.u8(0);  // no fields
    w.doc({});
  }
  w.u8(0);
  w.doc({});
  return w;
}

constexpr RecordWriter enhancer_error() {
  RecordWriter w;
  w.header(kEnumOrError, "EnhancerError");
  w.u8(2);  // shape: flat error
  w.u8(0);  // no discriminant type
  w.u8(1);
  w.text("Model");
  w.doc({});
  w.u8(0);
  w.doc({});
  return w;
}

// Fields in wire order.
constexpr RecordWriter enhancer_settings_record() {
  RecordWriter w;
  w.header(kRecord, "EnhancerSettings");
  w.u8(5);
  w.field("sample_rate", u32_type);
  w.field("num_channels", u16_type);
  w.field("samples_per_channel", u32_type);
  w.field("model", [](RecordWriter& t) { t.named_type(kEnumType, "EnhancerModel"); });
  w.field("vad", [](RecordWriter& t) { t.named_type(kRecordType, "VadSettings"); });
  w.doc({});
  return w;
}

constexpr RecordWriter vad_settings_record() {
  RecordWriter w;
  w.header(kRecord, "VadSettings");
  w.u8(3);
  w.field("speech_hold_duration", optional_f32_type);
  w.field("sensitivity", optional_f32_type);
  w.field("minimum_speech_duration", optional_f32_type);
  w.doc({});
  return w;
}

constexpr RecordWriter native_audio_buffer_record() {
  RecordWriter w;
  w.header(kRecord, "NativeAudioBufferMut");
  w.u8(2);
  w.field("ptr", u64_type, "Pointer to the buffer.");
  w.field("len", u64_type, "Number of 32-bit float samples in the buffer (not bytes).");
  w.doc("A buffer owned by and whose lifetime is managed by the foreign language.");
  return w;
}

}  // namespace
}  // namespace plugins_velora_ffi

using namespace plugins_velora_ffi;

// Each symbol addresses the first byte of its record.
extern "C" {
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_NAMESPACE = record_bytes<namespace_record>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_INTERFACE_ENHANCER = record_bytes<enhancer_object>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_CONSTRUCTOR_ENHANCER_NEW = record_bytes<enhancer_new>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS = record_bytes<enhancer_process>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS_WITH_VAD =
    record_bytes<enhancer_process_with_vad>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS_PLANAR =
    record_bytes<enhancer_process_planar>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_ENUM_ENHANCERMODEL = record_bytes<enhancer_model_enum>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_ERROR_ENHANCERERROR = record_bytes<enhancer_error>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_RECORD_ENHANCERSETTINGS =
    record_bytes<enhancer_settings_record>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_RECORD_VADSETTINGS = record_bytes<vad_settings_record>();
VELORA_FFI_EXPORT extern const auto PLUGINS_VELORA_FFI_META_RECORD_NATIVEAUDIOBUFFERMUT =
    record_bytes<native_audio_buffer_record>();
}
