#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/tensor/tensor.h"

namespace morvex {

// Why a block of working memory could not be made; the values are fixed.
enum class AllocationError : uint8_t {
  TooManyElements = 0,
  OutOfMemory = 1,
  ZeroAlloc = 2,
  InvalidAlign = 3,
};
const char* allocation_error_name(AllocationError error);

inline constexpr uint64_t ARENA_ALIGN = 64;

// x rounded up to a multiple of 64 (x must be at most 2^64 - 64).
constexpr uint64_t align64(uint64_t x) { return (x + (ARENA_ALIGN - 1)) & ~(ARENA_ALIGN - 1); }

// Bytes of the block for the three arena sizes, align64(state) + align64(stack) + heap with 0
// becoming 1, or the error that forbids a block that large. A sum that does not fit 64 bits
// counts as TooManyElements.
struct BlockSize {
  uint64_t total = 0;
  std::optional<AllocationError> error;
};
BlockSize arena_block_size(uint64_t state_size, uint64_t stack_size, uint64_t heap_size);

// Owner of one zeroed 64-byte-aligned heap block. The address malloc returned is kept in the
// 8 bytes just before the block start; releasing the block frees that address.
class ArenaBuffer {
 public:
  uint64_t alignment = ARENA_ALIGN;
  uint64_t size = 0;
  uint8_t* pointer = nullptr;
  uint64_t length = 0;

  ArenaBuffer() = default;
  // Allocates and zeroes `total` bytes (total > 0); a refusal stops naming OutOfMemory.
  explicit ArenaBuffer(uint64_t total);
  ArenaBuffer(ArenaBuffer&& other) noexcept;
  ArenaBuffer& operator=(ArenaBuffer&& other) noexcept;
  ArenaBuffer(const ArenaBuffer&) = delete;
  ArenaBuffer& operator=(const ArenaBuffer&) = delete;
  ~ArenaBuffer();

 private:
  void release();
};

// Last-in-first-out slots for short-lived tensors.
class StackArena {
 public:
  static constexpr uint64_t MAX_SLOTS = 64;

  StackArena() = default;
  StackArena(uint8_t* base, uint64_t capacity);
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // Contiguous Stack tensor of dims (rank 0 to 4) at the next 64-byte boundary; stops on a
  // 65th live slot or when the tensor would pass the end of the region.
  Tensor alloc_tensor(Dims dims);
  // alloc_tensor of the matrix [rows, cols].
  Tensor alloc_matrix(uint64_t rows, uint64_t cols) { return alloc_tensor({rows, cols}); }
  // Release of a slot; its bytes return once every slot above it is released too.
  void free(uint64_t slot);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  uint64_t peak() const { return peak_; }
  uint64_t top() const { return top_; }
  uint64_t live_mask() const { return live_mask_; }
  // Bytes slot i added to used, alignment padding included.
  uint64_t slot_size(uint64_t i) const { return slot_sizes_.at(i); }

 private:
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool borrowed_ = false;
  std::array<uint64_t, MAX_SLOTS> slot_sizes_{};
  uint64_t top_ = 0;
  uint64_t used_ = 0;
  uint64_t live_mask_ = 0;
  uint64_t peak_ = 0;
};

// One block of the heap arena; blocks form a list in address order covering the region.
struct HeapBlock {
  uint64_t size = 0;
  uint64_t offset = 0;
  uint8_t has_next = 0;
  uint8_t next = 0;
  uint8_t has_prev = 0;
  uint8_t prev = 0;
  uint8_t free = 0;
};

// Result of HeapArena::alloc: 64-byte-aligned data, its element count and the block index.
struct HeapAllocation {
  float* data = nullptr;
  uint64_t len = 0;
  uint8_t block = 0;
};

// Best-fit blocks with splitting and coalescing, for results freed in any order.
class HeapArena {
 public:
  static constexpr uint64_t MAX_BLOCKS = 64;

  HeapArena() = default;
  HeapArena(uint8_t* base, uint64_t capacity);
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // n floats from the smallest free block that fits (first in address order among equals).
  HeapAllocation alloc(uint64_t n);
  // alloc of the product of dims, wrapped as a contiguous Heap tensor of dims (rank 0 to 4).
  Tensor alloc_tensor(Dims dims);
  // Release of a block, merging it with free neighbours.
  void free(uint64_t block);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  // Largest end offset (offset + size) of any block handed out.
  uint64_t peak() const { return peak_; }
  const HeapBlock& block(uint64_t i) const { return blocks_.at(i); }
  uint8_t first_block() const { return first_block_; }
  uint64_t spare_count() const { return spare_count_; }
  // Spare record i from the bottom of the stack (the top is spare_count() - 1).
  uint8_t spare(uint64_t i) const { return spare_.at(i); }

 private:
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool borrowed_ = false;
  std::array<HeapBlock, MAX_BLOCKS> blocks_{};
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  std::array<uint8_t, MAX_BLOCKS> spare_{};
  uint8_t spare_count_ = 0;
  uint8_t first_block_ = 0;
};

// Bump allocation that is never given back, for tensors that live as long as the runner.
class StateArena {
 public:
  StateArena() = default;
  StateArena(uint8_t* base, uint64_t capacity);
  StateArena(const StateArena&) = delete;
  StateArena& operator=(const StateArena&) = delete;

  // n zeroed floats at the next 64-byte boundary; stops when they would pass the region end.
  float* alloc(uint64_t n);
  // alloc of the product of dims wrapped as a contiguous Borrowed tensor of dims.
  Tensor alloc_tensor(Dims dims);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool borrowed_ = false;
  uint64_t used_ = 0;
};

// The working memory of one runner: one block holding the state region, then the stack
// region, then the heap region, each 64-byte aligned. Tensors point at the arenas, so an
// Arena never moves; hold it by unique_ptr or as a member of a non-moving owner.
class Arena {
 public:
  // Allocates the block; stops naming the AllocationError when it cannot.
  Arena(uint64_t state_size, uint64_t stack_size, uint64_t heap_size);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  ArenaBuffer buffer;
  StackArena stack;
  HeapArena heap;
  StateArena state;
};

}  // namespace morvex
