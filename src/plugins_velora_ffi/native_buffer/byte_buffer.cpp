/*
 * Makes, checks, grows and frees the byte buffers that cross the foreign interface, using the C
 * allocator throughout so that a block from one function can be resized or freed by another. A
 * capacity of 0 means that no block is owned, whatever the data word holds. Buffers coming in from
 * outside go through checked_bytes before their fields are relied on; release_buffer itself checks
 * nothing but the capacity.
 */
#include "plugins_velora_ffi/native_buffer/byte_buffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "morvex/error/error.h"

namespace plugins_velora_ffi {
namespace {

// Sizes above this cannot be addressed as one object (pointer differences would overflow).
constexpr uint64_t kMaxAllocation = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());

void check_allocatable(uint64_t size) {
  morvex::check(size <= kMaxAllocation,
                "cannot allocate a buffer of " + std::to_string(size) + " bytes");
}

uint8_t* checked_allocation(void* memory, uint64_t size) {
  morvex::check(memory != nullptr, "cannot allocate a buffer of " + std::to_string(size) + " bytes");
  return static_cast<uint8_t*>(memory);
}

}  // namespace

std::span<const uint8_t> checked_bytes(const ByteBuffer& buffer) {
  if (buffer.data == nullptr) {
    morvex::check(buffer.capacity == 0, "ByteBuffer has a null data pointer and a non-zero capacity");
    morvex::check(buffer.len == 0, "ByteBuffer has a null data pointer and a non-zero length");
    return {};
  }
  morvex::check(buffer.len <= buffer.capacity, "ByteBuffer length exceeds its capacity");
  // Drops the data pointer, which may be the empty-allocation marker rather than real memory.
  if (buffer.len == 0) return {};
  return {buffer.data, static_cast<size_t>(buffer.len)};
}

void release_buffer(const ByteBuffer& buffer) noexcept {
  // A zero capacity owns nothing: its data word is null or the empty-allocation marker.
  if (buffer.capacity != 0) std::free(buffer.data);
}

ByteBuffer allocate_buffer(uint64_t size) {
  if (size == 0) return {0, 0, kEmptyAllocation};
  check_allocatable(size);
  return {size, size, checked_allocation(std::calloc(static_cast<size_t>(size), 1), size)};
}

ByteBuffer buffer_from(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {0, 0, kEmptyAllocation};
  ByteBuffer buffer{bytes.size(), bytes.size(),
                    checked_allocation(std::malloc(bytes.size()), bytes.size())};
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  return buffer;
}

ByteBuffer buffer_from(std::string_view text) {
  return buffer_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ByteBuffer reserve_buffer(ByteBuffer buffer, uint64_t additional) {
  checked_bytes(buffer);
  // The checked length never exceeds the capacity, so this cannot wrap. With capacity 16 and
  // length 10, 6 more bytes fit and the buffer comes back unchanged; 7 more need 17 and the
  // capacity doubles to 32; 30 more need 40, which beats doubling.
  if (additional <= buffer.capacity - buffer.len) return buffer;
  if (additional > kMaxAllocation - buffer.len) {
    release_buffer(buffer);
    morvex::stop("capacity overflow: " + std::to_string(buffer.len) + " + " +
                 std::to_string(additional) + " bytes");
  }
  // Grow at least geometrically so that a caller that reserves in small steps copies
  // O(total) bytes overall.
  const uint64_t needed = buffer.len + additional;
  uint64_t capacity = needed;
  // The halving test keeps the doubled capacity within kMaxAllocation.
  if (buffer.capacity <= kMaxAllocation / 2 && 2 * buffer.capacity > capacity) capacity = 2 * buffer.capacity;
  // With capacity 0 the data word did not come from the allocator, so realloc must not see it.
  void* grown = buffer.capacity == 0 ? std::malloc(static_cast<size_t>(capacity))
                                     : std::realloc(buffer.data, static_cast<size_t>(capacity));
  // A failed realloc leaves the old block allocated, and the caller has already given it up.
  if (grown == nullptr) {
    release_buffer(buffer);
    morvex::stop("cannot allocate a buffer of " + std::to_string(capacity) + " bytes");
  }
  return {capacity, buffer.len, static_cast<uint8_t*>(grown)};
}

}  // namespace plugins_velora_ffi
