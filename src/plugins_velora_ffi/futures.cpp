// Entry points for asynchronous calls. The Enhancer has no asynchronous method, so no valid
// handle for them ever exists; they are part of the exported interface all the same. Called
// anyway, they touch nothing the handle might point at: poll never calls back, complete
// reports the misuse, free and cancel do nothing.
#include <cstdint>

#include "plugins_velora_ffi/call_status.h"
#include "plugins_velora_ffi/export.h"

using plugins_velora_ffi::ByteBuffer;
using plugins_velora_ffi::CallStatus;

namespace {

using Continuation = void (*)(uint64_t data, int8_t poll_code);

template <class T>
T complete_without_call(CallStatus* status, T failure_value) {
  plugins_velora_ffi::report_unexpected(status, "no asynchronous call exists for this handle");
  return failure_value;
}

}  // namespace

#define VELORA_FFI_FUTURE_ENTRY_POINTS(kind, type, failure_value)                              \
  VELORA_FFI_EXPORT void plugins_velora_ffi_future_poll_##kind(uint64_t, Continuation, uint64_t) {} \
  VELORA_FFI_EXPORT type plugins_velora_ffi_future_complete_##kind(uint64_t, CallStatus* status) { \
    return complete_without_call<type>(status, failure_value);                                  \
  }                                                                                             \
  VELORA_FFI_EXPORT void plugins_velora_ffi_future_free_##kind(uint64_t) {}

// The twelve cancel entry points are one function under twelve names.
#define VELORA_FFI_FUTURE_CANCEL_ALIAS(kind)                                           \
  VELORA_FFI_EXPORT void plugins_velora_ffi_future_cancel_##kind(uint64_t) noexcept    \
      __attribute__((alias("plugins_velora_ffi_future_cancel_u8")));

extern "C" {

VELORA_FFI_FUTURE_ENTRY_POINTS(u8, uint8_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(i8, int8_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(u16, uint16_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(i16, int16_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(u32, uint32_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(i32, int32_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(u64, uint64_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(i64, int64_t, 0)
VELORA_FFI_FUTURE_ENTRY_POINTS(f32, float, 0.0f)
VELORA_FFI_FUTURE_ENTRY_POINTS(f64, double, 0.0)
VELORA_FFI_FUTURE_ENTRY_POINTS(buffer, ByteBuffer, plugins_velora_ffi::kNoBuffer)

VELORA_FFI_EXPORT void plugins_velora_ffi_future_poll_void(uint64_t, Continuation, uint64_t) {}
VELORA_FFI_EXPORT void plugins_velora_ffi_future_complete_void(uint64_t, CallStatus* status) {
  plugins_velora_ffi::report_unexpected(status, "no asynchronous call exists for this handle");
}
VELORA_FFI_EXPORT void plugins_velora_ffi_future_free_void(uint64_t) {}

VELORA_FFI_EXPORT void plugins_velora_ffi_future_cancel_u8(uint64_t) noexcept {}
VELORA_FFI_FUTURE_CANCEL_ALIAS(i8)
VELORA_FFI_FUTURE_CANCEL_ALIAS(u16)
VELORA_FFI_FUTURE_CANCEL_ALIAS(i16)
VELORA_FFI_FUTURE_CANCEL_ALIAS(u32)
VELORA_FFI_FUTURE_CANCEL_ALIAS(i32)
VELORA_FFI_FUTURE_CANCEL_ALIAS(u64)
VELORA_FFI_FUTURE_CANCEL_ALIAS(i64)
VELORA_FFI_FUTURE_CANCEL_ALIAS(f32)
VELORA_FFI_FUTURE_CANCEL_ALIAS(f64)
VELORA_FFI_FUTURE_CANCEL_ALIAS(buffer)
VELORA_FFI_FUTURE_CANCEL_ALIAS(void)

}  // extern "C"
