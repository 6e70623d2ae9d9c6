// Exported functions of the Enhancer object and the byte-buffer functions; every other
// symbol stays internal.
#include <cstdint>
#include <cstring>
#include <variant>

#include "morvex/error/error.h"
#include "plugins_velora_ffi/call_status.h"
#include "plugins_velora_ffi/enhancer/enhancer.h"
#include "plugins_velora_ffi/export.h"
#include "plugins_velora_ffi/native_buffer/byte_buffer.h"
#include "plugins_velora_ffi/records.h"

namespace plugins_velora_ffi {

// One 8-byte slot of a twin's argument or return array.
union FfiBufferElement {
  // The twins in this file read and write whole slots through this member, data addresses
  // included.
  uint64_t u64;
  double f64;
  void* ptr;
};

namespace {

using Done = std::monostate;

// The outcome of a method without a result.
Outcome<Done> done_or(std::optional<EnhancerError> error) {
  // An empty optional is the success case here; a present error is moved out and becomes the
  // failure outcome.
  if (error) return *std::move(error);
  return Done{};
}

// Sets the first byte of an element, the lowest-addressed one, leaving the other seven.
void write_first_byte(FfiBufferElement& element, int8_t value) { std::memcpy(&element, &value, 1); }

// Takes three consecutive slots in the order capacity, length, data. Nothing is checked here, so
// the caller must already have stepped past any handle that comes first, as the method twins do
// with `args + 1`.
ByteBuffer buffer_argument(const FfiBufferElement* args) {
  return {args[0].u64, args[1].u64, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(args[2].u64))};
}

// A twin's fresh status: success with an empty buffer whose data word is not null.
CallStatus fresh_status() { return {CALL_SUCCESS, {0, 0, kEmptyAllocation}}; }

// Writes the status code into the first byte of `out[0]` and error_buf into `out[1..3]`.
void write_status_elements(FfiBufferElement* out, const CallStatus& status) {
  write_first_byte(out[0], status.code);
  // Same slot order as buffer_argument reads, so an error buffer can be handed back as a buffer
  // argument unchanged.
  out[1].u64 = status.error_buf.capacity;
  out[2].u64 = status.error_buf.len;
  out[3].u64 = reinterpret_cast<uintptr_t>(status.error_buf.data);
}

}  // namespace
}  // namespace plugins_velora_ffi

using namespace plugins_velora_ffi;

extern "C" {

// The returned handle carries the object's first reference, which the foreign side gives back
// through plugins_velora_ffi_fn_free_enhancer or by spending it on a method call.
VELORA_FFI_EXPORT uint64_t plugins_velora_ffi_fn_constructor_enhancer_new(ByteBuffer settings,
                                                                          CallStatus* status) {
  return call_with_status<uint64_t>(status, 0, [&]() -> Outcome<uint64_t> {
    Lifted<EnhancerSettings> lifted = lift_enhancer_settings(settings);
    if (const auto* failure = std::get_if<ReadFailure>(&lifted)) return handle_failed_lift("settings", *failure);
    std::variant<EnhancerCore*, EnhancerError> core = create_enhancer_core(std::get<EnhancerSettings>(lifted));
    if (auto* error = std::get_if<EnhancerError>(&core)) return std::move(*error);
    EnhancerCore* made = std::get<EnhancerCore*>(core);
    // Until into_handle succeeds, only this raw pointer leads to the core. If making the object
    // block throws, the core is released here, or the processor and its voice-activity context
    // would leak; the rethrow leaves the reporting to call_with_status.
    try {
      return into_handle(made);
    } catch (...) {
      release_enhancer_core(made);
      throw;
    }
  });
}

// A method call uses up one reference, so the caller clones the handle first if it wants to keep
// the object. From a new handle with count 1, clone makes 2 and this call brings it back to 1;
// without the clone the count reaches 0 and the core is destroyed when the call ends.
VELORA_FFI_EXPORT void plugins_velora_ffi_fn_method_enhancer_process(uint64_t handle, ByteBuffer frame,
                                                                     CallStatus* status) {
  call_with_status<Done>(status, {}, [&]() -> Outcome<Done> {
    // Declared before the lift so that a frame that cannot be read still costs the caller its
    // reference, and destroyed last, after the processing call has finished with the object.
    const HandleReference reference(handle);
    Lifted<NativeAudioBufferMut> lifted = lift_native_audio_buffer(frame);
    if (const auto* failure = std::get_if<ReadFailure>(&lifted)) return handle_failed_lift("frame", *failure);
    // The samples are changed in place in the caller's memory, so success carries no data back.
    // That memory must stay valid until the call returns.
    return done_or(enhancer_process(handle, std::get<NativeAudioBufferMut>(lifted)));
  });
}

VELORA_FFI_EXPORT int8_t plugins_velora_ffi_fn_method_enhancer_process_with_vad(uint64_t handle,
                                                                               ByteBuffer frame,
                                                                               CallStatus* status) {
  // 0 is both the value given for a failed call and the answer for no speech, so a caller has to
  // look at the status before trusting the result.
  return call_with_status<int8_t>(status, 0, [&]() -> Outcome<int8_t> {
    const HandleReference reference(handle);
    Lifted<NativeAudioBufferMut> lifted = lift_native_audio_buffer(frame);
    if (const auto* failure = std::get_if<ReadFailure>(&lifted)) return handle_failed_lift("frame", *failure);
    std::variant<bool, EnhancerError> result =
        enhancer_process_with_vad(handle, std::get<NativeAudioBufferMut>(lifted));
    if (auto* error = std::get_if<EnhancerError>(&result)) return std::move(*error);
    return static_cast<int8_t>(std::get<bool>(result) ? 1 : 0);
  });
}

// The `channels` buffer holds only the descriptions of the channel buffers; the samples stay where
// the caller has them, and each channel's memory must outlive the call.
VELORA_FFI_EXPORT void plugins_velora_ffi_fn_method_enhancer_process_planar(uint64_t handle,
                                                                            ByteBuffer channels,
                                                                            CallStatus* status) {
  call_with_status<Done>(status, {}, [&]() -> Outcome<Done> {
    const HandleReference reference(handle);
    Lifted<std::vector<NativeAudioBufferMut>> lifted = lift_native_audio_buffers(channels);
    if (const auto* failure = std::get_if<ReadFailure>(&lifted)) return handle_failed_lift("channels", *failure);
    return done_or(enhancer_process_planar(handle, std::get<std::vector<NativeAudioBufferMut>>(lifted)));
  });
}

VELORA_FFI_EXPORT uint64_t plugins_velora_ffi_fn_clone_enhancer(uint64_t handle) {
  // No status to report in: a null or misaligned handle is returned unchanged, unreferenced.
  try {
    // The added reference needs its own give-back later, by a method call or by the free function.
    // Exceptions end here because they must not unwind into foreign code.
    clone_handle(handle);
  } catch (...) {
  }
  return handle;
}

VELORA_FFI_EXPORT void plugins_velora_ffi_fn_free_enhancer(uint64_t handle, CallStatus* status) {
  call_with_status<Done>(status, {}, [&]() -> Outcome<Done> {
    // The core goes only with the last reference. If a method call on another thread still holds
    // its own, this merely lowers the count, and the end of that call destroys the object.
    release_handle(handle);
    return Done{};
  });
}

// Slots: `args[0..2]` hold the settings buffer; `out[0]` receives the handle and `out[1..4]` the
// status, so `out` needs five slots.
VELORA_FFI_EXPORT void plugins_velora_ffi_ffibuffer_fn_constructor_enhancer_new(FfiBufferElement* args,
                                                                               FfiBufferElement* out) {
  // Without both arrays there is nowhere to read from or report to.
  if (args == nullptr || out == nullptr) return;
  CallStatus status = fresh_status();
  out[0].u64 = plugins_velora_ffi_fn_constructor_enhancer_new(buffer_argument(args), &status);
  write_status_elements(out + 1, status);
}

// Slots: `args[0]` is the handle and `args[1..3]` the frame buffer. With no result to return, the
// status starts at `out[0]` and four slots are enough.
VELORA_FFI_EXPORT void plugins_velora_ffi_ffibuffer_fn_method_enhancer_process(FfiBufferElement* args,
                                                                              FfiBufferElement* out) {
  if (args == nullptr || out == nullptr) return;
  CallStatus status = fresh_status();
  plugins_velora_ffi_fn_method_enhancer_process(args[0].u64, buffer_argument(args + 1), &status);
  write_status_elements(out, status);
}

VELORA_FFI_EXPORT void plugins_velora_ffi_ffibuffer_fn_method_enhancer_process_with_vad(
    FfiBufferElement* args, FfiBufferElement* out) {
  if (args == nullptr || out == nullptr) return;
  CallStatus status = fresh_status();
  const int8_t speech =
      plugins_velora_ffi_fn_method_enhancer_process_with_vad(args[0].u64, buffer_argument(args + 1), &status);
  // Only one byte of the slot is set, so the reader must take the result as an int8_t and not as
  // the whole word. The status follows from `out[1]`, as for the constructor.
  write_first_byte(out[0], speech);
  write_status_elements(out + 1, status);
}

// Same slots as the process twin, with the sequence buffer in place of the frame.
VELORA_FFI_EXPORT void plugins_velora_ffi_ffibuffer_fn_method_enhancer_process_planar(
    FfiBufferElement* args, FfiBufferElement* out) {
  if (args == nullptr || out == nullptr) return;
  CallStatus status = fresh_status();
  plugins_velora_ffi_fn_method_enhancer_process_planar(args[0].u64, buffer_argument(args + 1), &status);
  write_status_elements(out, status);
}

// Fixed values the foreign bindings compare with the ones they were generated for.
VELORA_FFI_EXPORT uint16_t plugins_velora_ffi_checksum_constructor_enhancer_new() { return 685; }
VELORA_FFI_EXPORT uint16_t plugins_velora_ffi_checksum_method_enhancer_process() { return 9700; }
VELORA_FFI_EXPORT uint16_t plugins_velora_ffi_checksum_method_enhancer_process_with_vad() { return 36609; }
VELORA_FFI_EXPORT uint16_t plugins_velora_ffi_checksum_method_enhancer_process_planar() { return 34627; }
VELORA_FFI_EXPORT uint32_t plugins_velora_ffi_contract_version() { return 30; }

// The new buffer is zero-filled and its length equals its capacity, so it counts as fully written.
// A size of 0 allocates nothing and yields the empty-allocation marker.
VELORA_FFI_EXPORT ByteBuffer plugins_velora_ffi_buffer_alloc(uint64_t size, CallStatus* status) {
  return call_with_status<ByteBuffer>(status, kNoBuffer, [&]() -> Outcome<ByteBuffer> {
    return allocate_buffer(size);
  });
}

// Copies the bytes, so the caller keeps its own memory and must later free the returned buffer
// separately.
VELORA_FFI_EXPORT ByteBuffer plugins_velora_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status) {
  return call_with_status<ByteBuffer>(status, kNoBuffer, [&]() -> Outcome<ByteBuffer> {
    if (bytes.data == nullptr) {
      morvex::check(bytes.len == 0, "null ForeignBytes had non-zero length");
      return ByteBuffer{0, 0, kEmptyAllocation};
    }
    // Has to come before the cast: a length of -1 would turn into the largest size_t and the copy
    // would run far past the source.
    morvex::check(bytes.len >= 0, "bytes length negative or overflowed");
    return buffer_from(std::span(bytes.data, static_cast<size_t>(bytes.len)));
  });
}

VELORA_FFI_EXPORT void plugins_velora_ffi_buffer_free(ByteBuffer buffer, CallStatus* status) {
  call_with_status<Done>(status, {}, [&]() -> Outcome<Done> {
    // Called for its checks alone. A buffer with length 8 and capacity 4, or a null data word and
    // capacity 16, stops here before anything is freed.
    checked_bytes(buffer);
    release_buffer(buffer);
    return Done{};
  });
}

VELORA_FFI_EXPORT ByteBuffer plugins_velora_ffi_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                               CallStatus* status) {
  return call_with_status<ByteBuffer>(status, kNoBuffer, [&]() -> Outcome<ByteBuffer> {
    // Once the buffer has passed its checks it is used up, even when growing fails. The caller
    // must go on with the returned one and neither use nor free the old one, whose block may have
    // moved.
    return reserve_buffer(buffer, additional);
  });
}

}  // extern "C"
