/*
 * Carves one aligned, zeroed memory block into three regions with different lifetimes: state that
 * only grows, a stack of slots and a best-fit heap. The sizes are checked and summed before the
 * block is allocated, and each arena then receives its own base address and capacity. Stack and
 * heap tensors carry their arena and a slot or block index, which is what the matching free()
 * takes. Each allocation starts on a 64-byte boundary, and the padding this costs is counted as
 * used. A borrow flag in each arena stops an operation that starts while another is still running
 * on it.
 */
#include "morvex/arena/arena.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "morvex/error/error.h"

namespace morvex {

namespace {

// Sets an arena's borrow flag for the duration of one operation; finding it set means the
// arena was re-entered from inside one of its own operations.
class BorrowGuard {
 public:
  BorrowGuard(bool& flag, const char* arena) : flag_(flag) {
    if (flag_) stop(std::string(arena) + " is already borrowed");
    flag_ = true;
  }
  ~BorrowGuard() { flag_ = false; }
  // A copy would clear the flag when it was destroyed, while the guarded operation could still be
  // running.
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  bool& flag_;
};

// Bytes from `used` to the next 64-byte boundary of base + used.
uint64_t padding_to_align(const uint8_t* base, uint64_t used) {
  // Address 130 is 2 past a boundary and needs 62 bytes. The outer remainder turns the 64 that an
  // aligned address would give into 0.
  const auto address = reinterpret_cast<uintptr_t>(base) + used;
  return (ARENA_ALIGN - address % ARENA_ALIGN) % ARENA_ALIGN;
}

// 4 * count bytes, or a stop when that does not fit 64 bits.
uint64_t float_bytes(uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() / 4) stop("Too many elements for one allocation: " + std::to_string(count));
  return 4 * count;
}

// The product is checked slot by slot, so {2^40, 2^40, 0, 1} stops at the second factor although
// the full product is 0.
uint64_t element_count(const Shape4& slots) {
  uint64_t count = 1;
  for (uint64_t d : slots) {
    check(!__builtin_mul_overflow(count, d, &count), "Tensor element count overflows");
  }
  return count;
}

// Bytes that a bump allocation of `bytes` at `used` consumes, padding included; stops when
// they would pass `region` bytes. The models' sizes never get there; the check keeps a bad
// size from writing outside the block.
uint64_t bump_size(const char* arena, const uint8_t* base, uint64_t used, uint64_t region,
                   uint64_t bytes) {
  const uint64_t padding = padding_to_align(base, used);
  // Comparing against the remaining room avoids sums that could wrap. On an aligned base with 100
  // of 256 bytes used, room is 156 and padding 28, so at most 128 bytes fit.
  const uint64_t room = used <= region ? region - used : 0;
  if (padding > room || bytes > room - padding) {
    stop(std::string(arena) + " overflow: " + std::to_string(bytes) + " bytes requested with " +
         std::to_string(used) + " of " + std::to_string(region) + " bytes in use");
  }
  return padding + bytes;
}

ArenaBuffer make_block(uint64_t state_size, uint64_t stack_size, uint64_t heap_size) {
  const BlockSize block = arena_block_size(state_size, stack_size, heap_size);
  if (block.error) stop(std::string("Arena allocation failed: ") + allocation_error_name(*block.error));
  return ArenaBuffer(block.total);
}

}  // namespace

const char* allocation_error_name(AllocationError error) {
  switch (error) {
    case AllocationError::TooManyElements: return "TooManyElements";
    case AllocationError::OutOfMemory: return "OutOfMemory";
    case AllocationError::ZeroAlloc: return "ZeroAlloc";
    case AllocationError::InvalidAlign: return "InvalidAlign";
  }
  return "Unknown";
}

// State and stack are rounded up so that the region after each starts aligned, while the heap
// comes last and keeps its exact size. Sizes 100, 200 and 1000 give 128 + 256 + 1000 = 1384, with
// the stack at 128 and the heap at 384.
BlockSize arena_block_size(uint64_t state_size, uint64_t stack_size, uint64_t heap_size) {
  // This is 2^64 - 64, the largest value that align64 can round without wrapping.
  constexpr uint64_t max_alignable = std::numeric_limits<uint64_t>::max() - (ARENA_ALIGN - 1);
  uint64_t total = 0;
  if (state_size > max_alignable || stack_size > max_alignable ||
      __builtin_add_overflow(align64(state_size), heap_size, &total) ||
      __builtin_add_overflow(total, align64(stack_size), &total)) {
    return {0, AllocationError::TooManyElements};
  }
  if (total == 0) total = 1;
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return {total, AllocationError::TooManyElements};
  }
  // Only totals from 2^63 - 63 to 2^63 - 1 reach this error, since larger ones were refused just
  // above.
  if (total > (uint64_t{1} << 63) - ARENA_ALIGN) return {total, AllocationError::InvalidAlign};
  return {total, std::nullopt};
}

// ---- ArenaBuffer ----

ArenaBuffer::ArenaBuffer(uint64_t total) {
  // 64 spare bytes: the block starts 1 to 64 bytes past the address received, and the
  // 8 bytes before it keep that address for the release.
  void* raw = std::malloc(total + ARENA_ALIGN);
  if (raw == nullptr) {
    stop(std::string("Arena allocation failed: ") +
         allocation_error_name(AllocationError::OutOfMemory));
  }
  const auto address = reinterpret_cast<uintptr_t>(raw);
  // Address 1000 gives 1024, and 1024 itself gives 1088. Always moving up leaves a gap before the
  // block, and malloc's own alignment makes that gap wide enough for the saved pointer.
  auto* block = reinterpret_cast<uint8_t*>((address / ARENA_ALIGN + 1) * ARENA_ALIGN);
  std::memcpy(block - sizeof(void*), &raw, sizeof(void*));
  std::memset(block, 0, total);
  size = total;
  pointer = block;
  length = total;
}

ArenaBuffer::ArenaBuffer(ArenaBuffer&& other) noexcept
    : alignment(other.alignment),
      size(std::exchange(other.size, 0)),
      pointer(std::exchange(other.pointer, nullptr)),
      length(std::exchange(other.length, 0)) {}

ArenaBuffer& ArenaBuffer::operator=(ArenaBuffer&& other) noexcept {
  // On self-assignment, release() would free the very block about to be taken over.
  if (this != &other) {
    release();
    size = std::exchange(other.size, 0);
    pointer = std::exchange(other.pointer, nullptr);
    length = std::exchange(other.length, 0);
  }
  return *this;
}

ArenaBuffer::~ArenaBuffer() { release(); }

void ArenaBuffer::release() {
  if (pointer == nullptr) return;
  void* raw = nullptr;
  std::memcpy(&raw, pointer - sizeof(void*), sizeof(void*));
  std::free(raw);
  pointer = nullptr;
  size = 0;
  length = 0;
}

// ---- StackArena ----

StackArena::StackArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}

Tensor StackArena::alloc_tensor(Dims dims) {
  BorrowGuard guard(borrowed_, "StackArena");
  const Shape4 slots = dims.slots();
  const uint64_t count = element_count(slots);
  check(top_ < MAX_SLOTS, "StackArena has no free slot: 64 tensors are live");
  // The limit is the rounded capacity, matching the layout of the block: a capacity of 100 lets
  // the region fill up to 128 bytes.
  const uint64_t slot_size =
      bump_size("StackArena", base_, used_, align64(capacity_), float_bytes(count));
  const uint64_t slot = top_;
  // slot_size minus the data bytes is the padding, so this skips to the aligned start.
  auto* start = reinterpret_cast<float*>(base_ + used_ + (slot_size - 4 * count));
  live_mask_ |= uint64_t{1} << slot;
  slot_sizes_[slot] = slot_size;
  top_ += 1;
  used_ += slot_size;
  if (used_ > peak_) peak_ = used_;

  TensorStorage storage;
  storage.kind = StorageKind::Stack;
  storage.stack = this;
  storage.index = static_cast<uint8_t>(slot);
  return Tensor(storage, start, count, dims.size(), slots, contiguous_strides(slots));
}

// Clears the slot's live bit and lowers the top to just above the highest slot still live. With
// slots 0, 1 and 2 live, freeing 1 leaves mask 101 and top 3, so no bytes return. Freeing 2 then
// leaves mask 001 and top 1, and the sizes of slots 1 and 2 come back together. Releasing a slot
// that is not live changes nothing.
void StackArena::free(uint64_t slot) {
  BorrowGuard guard(borrowed_, "StackArena");
  check_index(slot, MAX_SLOTS);
  live_mask_ &= ~(uint64_t{1} << slot);
  const uint64_t new_top = live_mask_ == 0 ? 0 : 64 - std::countl_zero(live_mask_);
  if (new_top < top_) {
    uint64_t freed = 0;
    for (uint64_t i = new_top; i < top_; ++i) {
      freed += slot_sizes_[i];
      slot_sizes_[i] = 0;
    }
    used_ -= freed;
  }
  top_ = new_top;
}

// ---- HeapArena ----

HeapArena::HeapArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {
  // The list starts as one free block over the whole region, held in record 0.
  blocks_[0] = HeapBlock{capacity, 0, 0, 0, 0, 0, 1};
  // Spare records are taken from the top: 1, 2, 3, ...
  for (uint64_t i = 0; i < MAX_BLOCKS; ++i) spare_[i] = static_cast<uint8_t>(MAX_BLOCKS - 1 - i);
  // Record 0 sits at the bottom index 63, just beyond this count, so it is not handed out as a
  // spare.
  spare_count_ = MAX_BLOCKS - 1;
}

// Walks the whole list for the smallest free block that holds the padding and the data, then
// splits off what is left. Sizes are not rounded: 100 floats at offset 0 take 400 bytes, so on an
// aligned base the next block starts at 400 and its data at 448, after 48 bytes of padding.
HeapAllocation HeapArena::alloc(uint64_t n) {
  BorrowGuard guard(borrowed_, "HeapArena");
  const uint64_t bytes = float_bytes(n);

  std::optional<uint8_t> best;
  uint64_t best_need = 0;
  uint8_t index = first_block_;
  while (true) {
    const HeapBlock& b = blocks_[index];
    if (b.free) {
      const uint64_t padding = padding_to_align(base_, b.offset);
      if (padding <= b.size && bytes <= b.size - padding &&
          (!best || b.size < blocks_[*best].size)) {
        best = index;
        best_need = padding + bytes;
      }
    }
    if (!b.has_next) break;
    index = b.next;
    check_index(index, MAX_BLOCKS);
  }
  if (!best) {
    stop("Failed to allocate " + std::to_string(bytes) + " bytes: memory is too fragmented (" +
         std::to_string(capacity_ - used_) + " bytes free)");
  }

  const uint8_t chosen = *best;
  HeapBlock& c = blocks_[chosen];
  // An exact fit needs no split and therefore no spare record.
  if (c.size > best_need) {
    check(spare_count_ > 0, "HeapArena has no spare block record: 64 blocks in use");
    const uint8_t r = spare_[--spare_count_];
    blocks_[r] = HeapBlock{c.size - best_need, c.offset + best_need, c.has_next, c.next, 1,
                           chosen, 1};
    // The old neighbour must point back to the remainder, and this has to happen before c.next is
    // overwritten.
    if (c.has_next) blocks_[c.next].prev = r;
    c.size = best_need;
    c.has_next = 1;
    c.next = r;
  }
  c.free = 0;
  used_ += c.size;
  if (c.offset + c.size > peak_) peak_ = c.offset + c.size;
  const uint64_t padding = padding_to_align(base_, c.offset);
  return {reinterpret_cast<float*>(base_ + c.offset + padding), n, chosen};
}

Tensor HeapArena::alloc_tensor(Dims dims) {
  const Shape4 slots = dims.slots();
  // alloc() takes the borrow guard. Taking one here as well would make that call stop as
  // re-entered.
  const HeapAllocation a = alloc(element_count(slots));
  TensorStorage storage;
  storage.kind = StorageKind::Heap;
  storage.heap = this;
  storage.index = a.block;
  return Tensor(storage, a.data, a.len, dims.size(), slots, contiguous_strides(slots));
}

void HeapArena::free(uint64_t block) {
  BorrowGuard guard(borrowed_, "HeapArena");
  check_index(block, MAX_BLOCKS);
  HeapBlock& b = blocks_[block];
  if (b.free) stop("HeapArena block " + std::to_string(block) + " is already free");
  b.free = 1;
  used_ -= b.size;

  // Free neighbours are merged at every release, so at most one free block lies on each side and a
  // single step each way is enough. Freeing 200 bytes between free blocks of 100 and 300 gives 500
  // here and 600 after the second merge.
  if (b.has_next && blocks_[b.next].free) {
    const uint8_t x = b.next;
    HeapBlock& nx = blocks_[x];
    b.size += nx.size;
    b.has_next = nx.has_next;
    b.next = nx.next;
    if (b.has_next) blocks_[b.next].prev = static_cast<uint8_t>(block);
    spare_[spare_count_++] = x;
  }
  // The earlier block survives and this record becomes spare. Record 0 has no predecessor and is
  // not absorbed, which is why first_block_ can stay 0.
  if (b.has_prev && blocks_[b.prev].free) {
    HeapBlock& p = blocks_[b.prev];
    p.size += b.size;
    p.has_next = b.has_next;
    p.next = b.next;
    if (b.has_next) blocks_[b.next].prev = b.prev;
    spare_[spare_count_++] = static_cast<uint8_t>(block);
  }
}

// ---- StateArena ----

StateArena::StateArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}

float* StateArena::alloc(uint64_t n) {
  BorrowGuard guard(borrowed_, "StateArena");
  const uint64_t bytes = float_bytes(n);
  const uint64_t size = bump_size("StateArena", base_, used_, align64(capacity_), bytes);
  // The padding comes first, so the data fills the last `bytes` bytes of the range just reserved.
  auto* start = base_ + used_ + (size - bytes);
  used_ += size;
  std::memset(start, 0, bytes);
  return reinterpret_cast<float*>(start);
}

Tensor StateArena::alloc_tensor(Dims dims) {
  const Shape4 slots = dims.slots();
  const uint64_t count = element_count(slots);
  return Tensor::borrowed(alloc(count), count, dims);
}

// ---- Arena ----

Arena::Arena(uint64_t state_size, uint64_t stack_size, uint64_t heap_size)
    : buffer(make_block(state_size, stack_size, heap_size)),
      stack(buffer.pointer + align64(state_size), stack_size),
      heap(buffer.pointer + align64(state_size) + align64(stack_size), heap_size),
      state(buffer.pointer, state_size) {}

}  // namespace morvex
