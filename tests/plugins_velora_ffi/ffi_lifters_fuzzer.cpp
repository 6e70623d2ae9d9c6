// libFuzzer target for the argument lifters, through the exports as a foreign caller calls
// them: the constructor with fuzzed settings, and process, process_with_vad and
// process_planar with fuzzed frame and channel records on a new enhancer of a built-in model
// (the real core: a frame of the right length runs the network).
//
// Input: one selector byte, then the argument's bytes. Fuzzed audio records would point
// anywhere, which the exports trust by contract; before each call their pointers are
// redirected to a real buffer (or kept null, or misaligned, by the pointer's low bits) and
// their lengths cut to that buffer, so that only the library's own checks are exercised.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugins_velora_ffi/native_buffer/byte_buffer.h"

using plugins_velora_ffi::ByteBuffer;
using plugins_velora_ffi::CallStatus;
using plugins_velora_ffi::ForeignBytes;

extern "C" {
ByteBuffer plugins_velora_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status);
void plugins_velora_ffi_buffer_free(ByteBuffer buffer, CallStatus* status);
uint64_t plugins_velora_ffi_fn_constructor_enhancer_new(ByteBuffer settings, CallStatus* status);
void plugins_velora_ffi_fn_method_enhancer_process(uint64_t handle, ByteBuffer frame, CallStatus* status);
int8_t plugins_velora_ffi_fn_method_enhancer_process_with_vad(uint64_t handle, ByteBuffer frame, CallStatus* status);
void plugins_velora_ffi_fn_method_enhancer_process_planar(uint64_t handle, ByteBuffer channels, CallStatus* status);
uint64_t plugins_velora_ffi_fn_clone_enhancer(uint64_t handle);
void plugins_velora_ffi_fn_free_enhancer(uint64_t handle, CallStatus* status);
}

namespace {

constexpr uint64_t kSamples = 4096;
// Lengths this large are refused before any view is made; smaller ones are cut to the buffer.
constexpr uint64_t kUnviewable = uint64_t{1} << 61;
alignas(16) float audio[kSamples + 4];

uint64_t read_be64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void write_be64(uint8_t* bytes, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
}

// Redirects the record at `record` (16 bytes: ptr, len) to the fuzzer's own buffer.
void tame_record(uint8_t* record) {
  const uint64_t ptr = read_be64(record);
  uint64_t len = read_be64(record + 8);
  uint64_t target = 0;
  switch (ptr & 3) {
    case 0: target = 0; break;
    case 1: target = reinterpret_cast<uintptr_t>(audio) + 2; break;
    default: target = reinterpret_cast<uintptr_t>(audio); break;
  }
  if (len < kUnviewable) len %= kSamples + 1;
  write_be64(record, target);
  write_be64(record + 8, len);
}

// The library's copy of `bytes`, consumed by the call it is passed to.
ByteBuffer library_buffer(const std::vector<uint8_t>& bytes) {
  CallStatus status{};
  return plugins_velora_ffi_buffer_from_bytes({static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
}

void free_status(CallStatus& status) {
  if (status.code != 0) {
    CallStatus ignored{};
    plugins_velora_ffi_buffer_free(status.error_buf, &ignored);
  }
  status = {};
}

// 48 kHz, 2 channels, 480 frames, the given model (1 PellinL, 2 CorvelS, 3 CorvelL), no
// voice-activity fields.
uint64_t make_enhancer(uint8_t model) {
  const std::vector<uint8_t> settings = {0, 0, 0xbb, 0x80, 0, 2, 0, 0, 1, 0xe0, 0, 0, 0, model, 0, 0, 0};
  CallStatus status{};
  const uint64_t handle = plugins_velora_ffi_fn_constructor_enhancer_new(library_buffer(settings), &status);
  free_status(status);
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> argument(data + 1, data + size);
  CallStatus status{};

  if (selector % 4 == 0) {
    const uint64_t handle = plugins_velora_ffi_fn_constructor_enhancer_new(library_buffer(argument), &status);
    free_status(status);
    if (handle != 0) plugins_velora_ffi_fn_free_enhancer(handle, &status);
    free_status(status);
    return 0;
  }

  // The selector's upper bits choose the model of the enhancer the frame goes to.
  const uint64_t handle = make_enhancer(static_cast<uint8_t>(1 + (selector / 4) % 3));
  if (handle == 0) __builtin_trap();
  const uint64_t clone = plugins_velora_ffi_fn_clone_enhancer(handle);
  switch (selector % 4) {
    case 1:
      if (argument.size() >= 16) tame_record(argument.data());
      plugins_velora_ffi_fn_method_enhancer_process(clone, library_buffer(argument), &status);
      break;
    case 2:
      if (argument.size() >= 16) tame_record(argument.data());
      plugins_velora_ffi_fn_method_enhancer_process_with_vad(clone, library_buffer(argument), &status);
      break;
    default:
      for (size_t offset = 4; offset + 16 <= argument.size(); offset += 16) tame_record(argument.data() + offset);
      plugins_velora_ffi_fn_method_enhancer_process_planar(clone, library_buffer(argument), &status);
      break;
  }
  free_status(status);
  plugins_velora_ffi_fn_free_enhancer(handle, &status);
  free_status(status);
  return 0;
}
