#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace plugins_velora_ffi {

// Bytes that cross the boundary. Only this library allocates and frees the memory behind it.
// The layout is part of the foreign interface: three 8-byte words in this order.
struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

// A byte range owned by the foreign caller; read only.
struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
};

enum CallStatusCode : int8_t {
  CALL_SUCCESS = 0,
  CALL_ERROR = 1,
  CALL_UNEXPECTED = 2,
};

// The last argument of every fallible export; written only when the call fails.
struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
};

// The empty result of a failed buffer-returning call.
inline constexpr ByteBuffer kNoBuffer{0, 0, nullptr};

// The data word of a zero-byte allocation: not null, never read and never freed.
inline uint8_t* const kEmptyAllocation = reinterpret_cast<uint8_t*>(uintptr_t{1});

// Refuses the three inconsistent forms of a buffer (stops the call) and returns its bytes.
std::span<const uint8_t> checked_bytes(const ByteBuffer& buffer);

// Frees the memory of a buffer that passed `checked_bytes`.
void release_buffer(const ByteBuffer& buffer) noexcept;

// A new buffer of `size` zero bytes (len = capacity = size).
ByteBuffer allocate_buffer(uint64_t size);

// A new buffer holding a copy of `bytes` (len = capacity = bytes.size()).
ByteBuffer buffer_from(std::span<const uint8_t> bytes);

// A new buffer holding the UTF-8 bytes of `text`, without prefix or terminator.
ByteBuffer buffer_from(std::string_view text);

// Grows a checked buffer, taken over by the call, to a capacity of at least len + additional.
ByteBuffer reserve_buffer(ByteBuffer buffer, uint64_t additional);

// Owns an argument buffer from the moment it passed its check and frees it when it goes.
class ConsumedBuffer {
 public:
  explicit ConsumedBuffer(const ByteBuffer& buffer) : bytes_(checked_bytes(buffer)), buffer_(buffer) {}
  ~ConsumedBuffer() { release_buffer(buffer_); }
  ConsumedBuffer(const ConsumedBuffer&) = delete;
  ConsumedBuffer& operator=(const ConsumedBuffer&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  ByteBuffer buffer_;
};

}  // namespace plugins_velora_ffi
