#pragma once

// The shared library as a foreign caller sees it: loaded at run time, its functions found by
// name, its records declared here from their documented layouts.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ffi_test {

struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
};

struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
};

constexpr int8_t kSuccess = 0;
constexpr int8_t kError = 1;
constexpr int8_t kUnexpected = 2;

class FfiLibrary {
 public:
  explicit FfiLibrary(const char* path);
  FfiLibrary(const FfiLibrary&) = delete;
  FfiLibrary& operator=(const FfiLibrary&) = delete;

  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  template <class F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }
  // The size the library's symbol table gives an exported data record, where the format
  // keeps sizes (ELF).
  std::optional<size_t> symbol_size(const char* name) const;

  ByteBuffer (*buffer_alloc)(uint64_t, CallStatus*);
  ByteBuffer (*buffer_from_bytes)(ForeignBytes, CallStatus*);
  void (*buffer_free)(ByteBuffer, CallStatus*);
  ByteBuffer (*buffer_reserve)(ByteBuffer, uint64_t, CallStatus*);
  uint64_t (*enhancer_new)(ByteBuffer, CallStatus*);
  void (*process)(uint64_t, ByteBuffer, CallStatus*);
  int8_t (*process_with_vad)(uint64_t, ByteBuffer, CallStatus*);
  void (*process_planar)(uint64_t, ByteBuffer, CallStatus*);
  uint64_t (*clone)(uint64_t);
  void (*free)(uint64_t, CallStatus*);

  // A library-owned buffer holding `bytes`, made through buffer_from_bytes.
  ByteBuffer buffer(const std::vector<uint8_t>& bytes) const;
  // The bytes of a returned buffer, which is then given back through buffer_free.
  std::vector<uint8_t> take(ByteBuffer buffer) const;

 private:
  void* handle_;
};

// The shipped library, and the same boundary built around a stand-in core that passes audio
// through (see standin_core.cpp). Both are loaded once and stay loaded.
const FfiLibrary& product_library();
const FfiLibrary& standin_library();

// A call's status as the caller sets it before the call: success and an empty buffer.
inline CallStatus fresh_status() { return {kSuccess, {0, 0, nullptr}}; }

// The message of a failed call, whose error_buf is then given back: the raw text of an
// unexpected failure, the text of an EnhancerError; empty after a success.
std::string take_message(const FfiLibrary& library, CallStatus& status);

// The code and message of one finished call.
struct CallResult {
  int8_t code;
  std::string message;
  bool operator==(const CallResult&) const = default;
};
std::ostream& operator<<(std::ostream& out, const CallResult& result);

// The result in a call's status, whose error_buf is then given back.
CallResult take_result(const FfiLibrary& library, CallStatus& status);

// Big-endian serialisation as the foreign bindings write it.
class Wire {
 public:
  Wire& u8(uint8_t value);
  Wire& u16(uint16_t value);
  Wire& u32(uint32_t value);
  Wire& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
  Wire& u64(uint64_t value);
  Wire& f32(float value);
  Wire& optional_f32(std::optional<float> value);
  Wire& audio(const float* ptr, uint64_t len);
  std::vector<uint8_t> bytes;
};

struct Settings {
  uint32_t sample_rate = 48000;
  uint16_t num_channels = 2;
  uint32_t samples_per_channel = 480;
  int32_t model = 3;
  std::optional<float> speech_hold_duration = std::nullopt;
  std::optional<float> sensitivity = std::nullopt;
  std::optional<float> minimum_speech_duration = std::nullopt;

  std::vector<uint8_t> bytes() const;
};

}  // namespace ffi_test
