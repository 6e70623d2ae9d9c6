/*
 * Loads a shared library at run time, resolves its exports into function pointers, and converts
 * between C++ values and the byte buffers that cross the boundary. A test serialises its arguments
 * with Wire or Settings, turns them into a library-owned buffer with buffer(), makes the call, and
 * reads the outcome with take_message or take_result. Those go through take(), which copies the
 * bytes and gives the buffer back. The two library accessors load on first use and keep the
 * library for the rest of the process.
 */
#include "ffi_library.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#endif

namespace ffi_test {
namespace {

#if defined(_WIN32)
void* open_library(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
#endif

// F is deduced from the member being filled, so the member's declaration decides the signature.
// Only the name is looked up; a signature that differs from the export would not be noticed.
template <class F>
void resolve(const FfiLibrary& library, F*& target, const char* name) {
  target = library.function<F>(name);
  if (target == nullptr) throw std::runtime_error(std::string("missing export ") + name);
}

}  // namespace

FfiLibrary::FfiLibrary(const char* path) : handle_(open_library(path)) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load ") + path);
  resolve(*this, buffer_alloc, "plugins_velora_ffi_buffer_alloc");
  resolve(*this, buffer_from_bytes, "plugins_velora_ffi_buffer_from_bytes");
  resolve(*this, buffer_free, "plugins_velora_ffi_buffer_free");
  resolve(*this, buffer_reserve, "plugins_velora_ffi_buffer_reserve");
  resolve(*this, enhancer_new, "plugins_velora_ffi_fn_constructor_enhancer_new");
  resolve(*this, process, "plugins_velora_ffi_fn_method_enhancer_process");
  resolve(*this, process_with_vad, "plugins_velora_ffi_fn_method_enhancer_process_with_vad");
  resolve(*this, process_planar, "plugins_velora_ffi_fn_method_enhancer_process_planar");
  resolve(*this, clone, "plugins_velora_ffi_fn_clone_enhancer");
  resolve(*this, free, "plugins_velora_ffi_fn_free_enhancer");
}

void* FfiLibrary::symbol(const char* name) const { return find_symbol(handle_, name); }

std::optional<size_t> FfiLibrary::symbol_size(const char* name) const {
#if defined(_WIN32)
  (void)name;
  return std::nullopt;
#else
  Dl_info info;
  void* entry = nullptr;
  void* address = symbol(name);
  // RTLD_DL_SYMENT asks for the ELF symbol entry that holds the size. The entry can stay null even
  // when the address was found in a library, so it is tested separately.
  if (address == nullptr || dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
    return std::nullopt;
  }
  return static_cast<const ElfW(Sym)*>(entry)->st_size;
#endif
}

ByteBuffer FfiLibrary::buffer(const std::vector<uint8_t>& bytes) const {
  CallStatus status = fresh_status();
  // The length is a signed 32-bit value at this boundary, so the vector must not exceed 2^31 - 1
  // bytes. An empty vector may give a null pointer, which is accepted with length 0.
  ByteBuffer made = buffer_from_bytes({static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  if (status.code != kSuccess) throw std::runtime_error("buffer_from_bytes failed");
  return made;
}

std::vector<uint8_t> FfiLibrary::take(ByteBuffer buffer) const {
  // The copy has to come before the free. An empty buffer has a data word of 1, but its range has
  // no elements and nothing is read.
  std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.len);
  CallStatus status = fresh_status();
  buffer_free(buffer, &status);
  if (status.code != kSuccess) throw std::runtime_error("buffer_free failed");
  return bytes;
}

const FfiLibrary& product_library() {
  static const FfiLibrary library(VELORA_FFI_PRODUCT_LIBRARY);
  return library;
}

const FfiLibrary& standin_library() {
  static const FfiLibrary library(VELORA_FFI_STANDIN_LIBRARY);
  return library;
}

std::string take_message(const FfiLibrary& library, CallStatus& status) {
  if (status.code == kSuccess) return {};
  const std::vector<uint8_t> bytes = library.take(status.error_buf);
  // The buffer has just been freed, so its words are cleared to keep the status from naming it.
  status.error_buf = {0, 0, nullptr};
  if (status.code != kError) return {bytes.begin(), bytes.end()};
  // A serialised EnhancerError: the variant Model (i32 1), then the text as an i32 count
  // and its bytes.
  auto be32 = [&](size_t at) {
    // Returns -1 when fewer than four bytes remain. The bytes 00 00 00 01 give 1, and a set top
    // bit gives a negative number.
    return bytes.size() < at + 4 ? -1 : (bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
  };
  // The length must match exactly: a text of 5 bytes needs 13 in all. A negative count is ruled
  // out before the conversion to size_t, which would make it huge.
  if (be32(0) != 1 || be32(4) < 0 || bytes.size() != 8 + static_cast<size_t>(be32(4))) {
    throw std::runtime_error("malformed EnhancerError");
  }
  return {bytes.begin() + 8, bytes.end()};
}

std::ostream& operator<<(std::ostream& out, const CallResult& result) {
  // Without the conversion to int the stream would print the int8_t code as a character.
  return out << int(result.code) << " \"" << result.message << "\"";
}

CallResult take_result(const FfiLibrary& library, CallStatus& status) {
  const int8_t code = status.code;
  return {code, take_message(library, status)};
}

Wire& Wire::u8(uint8_t value) {
  bytes.push_back(value);
  return *this;
}

// High byte first, so 0x1234 becomes 12 34. The wider integers split into halves and end up here,
// which gives them the same order.
Wire& Wire::u16(uint16_t value) { return u8(static_cast<uint8_t>(value >> 8)).u8(static_cast<uint8_t>(value)); }

Wire& Wire::u32(uint32_t value) { return u16(static_cast<uint16_t>(value >> 16)).u16(static_cast<uint16_t>(value)); }

Wire& Wire::u64(uint64_t value) { return u32(static_cast<uint32_t>(value >> 32)).u32(static_cast<uint32_t>(value)); }

// Sends the bit pattern, not a rounded number: 1.0f becomes 3f 80 00 00.
Wire& Wire::f32(float value) { return u32(std::bit_cast<uint32_t>(value)); }

Wire& Wire::optional_f32(std::optional<float> value) {
  // One byte tells whether a value follows: 0 alone when absent, 1 and four more bytes when
  // present.
  if (!value) return u8(0);
  return u8(1).f32(*value);
}

Wire& Wire::audio(const float* ptr, uint64_t len) { return u64(reinterpret_cast<uintptr_t>(ptr)).u64(len); }

std::vector<uint8_t> Settings::bytes() const {
  // The fields carry no names or tags, so their order and widths are the format. Without optional
  // values the result is 14 + 3 = 17 bytes, and each one that is set adds 4.
  return Wire{}
      .u32(sample_rate)
      .u16(num_channels)
      .u32(samples_per_channel)
      .i32(model)
      .optional_f32(speech_hold_duration)
      .optional_f32(sensitivity)
      .optional_f32(minimum_speech_duration)
      .bytes;
}

}  // namespace ffi_test
