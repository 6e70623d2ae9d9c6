/*
 * Checks the memory arenas against offsets, sizes and failure texts worked out by hand. An Arena
 * splits one zeroed, 64-byte aligned buffer into a state, a stack and a heap region, in that
 * order; the tests first pin that split and its size limits, then drive the three allocators one
 * by one. Stack and heap tensors give their memory back on release or destruction, so an arena is
 * declared before the tensors that use it. Failures are exceptions, and stop_message runs a
 * callable and returns the text of its stop.
 */
#include "morvex/arena/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/stop_message.h"

namespace morvex {
namespace {

using test_support::stop_message;

// Byte distance of p from base. Both must point into the same block with p not before base,
// because the cast to unsigned would turn a negative distance into a huge one.
uint64_t offset_of(const void* p, const void* base) {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(base));
}

TEST(ArenaLayout, RegionsOfANetworkSizedBlock) {
  Arena arena(10240, 80832, 180608);
  EXPECT_EQ(arena.buffer.alignment, 64u);
  EXPECT_EQ(arena.buffer.size, 271680u);
  EXPECT_EQ(arena.buffer.length, 271680u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.buffer.pointer) % 64, 0u);
  EXPECT_EQ(arena.state.base(), arena.buffer.pointer);
  EXPECT_EQ(offset_of(arena.stack.base(), arena.buffer.pointer), 10240u);
  EXPECT_EQ(offset_of(arena.heap.base(), arena.buffer.pointer), 91072u);
  EXPECT_EQ(arena.stack.capacity(), 80832u);
  EXPECT_EQ(arena.heap.capacity(), 180608u);
  EXPECT_EQ(arena.state.capacity(), 10240u);
  EXPECT_EQ(arena.heap.block(0).size, 180608u);
  // Record 0 describes the whole heap, which leaves 63 of 64 records spare. The last entry of the
  // spare list is the next one taken, and it holds 1, so the first split uses record 1.
  EXPECT_EQ(arena.heap.spare_count(), 63u);
  EXPECT_EQ(arena.heap.spare(arena.heap.spare_count() - 1), 1u);
  for (uint64_t i = 0; i < arena.buffer.size; ++i) ASSERT_EQ(arena.buffer.pointer[i], 0) << i;
}

// The state and stack sizes round up to multiples of 64 so that the region after them starts
// aligned: 1 becomes 64 and 65 becomes 128. The heap comes last and keeps its 7 bytes, 199 in
// total. The stack's capacity() still gives the 65 bytes asked for.
TEST(ArenaLayout, UnalignedSizesRoundUpTheFirstTwoRegions) {
  Arena arena(1, 65, 7);
  EXPECT_EQ(arena.buffer.size, 64u + 128u + 7u);
  EXPECT_EQ(offset_of(arena.stack.base(), arena.buffer.pointer), 64u);
  EXPECT_EQ(offset_of(arena.heap.base(), arena.buffer.pointer), 192u);
  EXPECT_EQ(arena.stack.capacity(), 65u);
}

// With nothing to store, the block still has one byte, so the coinciding stack and heap bases have
// a real address, and heap block 0 exists with size 0.
TEST(ArenaLayout, AllSizesZeroGiveAOneByteBlock) {
  Arena arena(0, 0, 0);
  EXPECT_EQ(arena.buffer.size, 1u);
  EXPECT_EQ(arena.stack.base(), arena.buffer.pointer);
  EXPECT_EQ(arena.heap.base(), arena.buffer.pointer);
  EXPECT_EQ(arena.heap.block(0).size, 0u);
}

// Three region sizes and what arena_block_size makes of them. total is compared only where error
// is empty; the failing rows put 0 there as a filler.
struct BlockSizeCase {
  uint64_t state, stack, heap;
  uint64_t total;
  std::optional<AllocationError> error;
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of BlockSizeCase.
void PrintTo(const BlockSizeCase& c, std::ostream* os) {
  *os << "(" << c.state << ", " << c.stack << ", " << c.heap << ")";
}

class ArenaBlockSize : public testing::TestWithParam<BlockSizeCase> {};

TEST_P(ArenaBlockSize, TotalOrError) {
  const BlockSizeCase& c = GetParam();
  const BlockSize got = arena_block_size(c.state, c.stack, c.heap);
  EXPECT_EQ(got.error, c.error);
  if (!c.error) {
    EXPECT_EQ(got.total, c.total);
  }
}

constexpr uint64_t TWO_63 = uint64_t{1} << 63;
constexpr uint64_t U64_MAX = ~uint64_t{0};

// The largest accepted total is 2^63 - 64. From there up to 2^63 - 1 the error is InvalidAlign,
// since rounding up to 64 bytes would reach 2^63, and 2^63 itself is TooManyElements. The last
// three rows overflow 64 bits: 2^63 + 2^63 wraps to 0, U64_MAX rounded up to 64 wraps to 0, and 64
// + (U64_MAX - 32) wraps to 31, so a plain sum would look valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArenaBlockSize,
    testing::Values(BlockSizeCase{0, 0, 0, 1, std::nullopt},
                    BlockSizeCase{10240, 80832, 180608, 271680, std::nullopt},
                    BlockSizeCase{0, 0, TWO_63 - 64, TWO_63 - 64, std::nullopt},
                    BlockSizeCase{0, 0, TWO_63 - 63, 0, AllocationError::InvalidAlign},
                    BlockSizeCase{0, 0, TWO_63 - 1, 0, AllocationError::InvalidAlign},
                    BlockSizeCase{0, 0, TWO_63, 0, AllocationError::TooManyElements},
                    BlockSizeCase{TWO_63, TWO_63, 0, 0, AllocationError::TooManyElements},
                    BlockSizeCase{U64_MAX, 0, 0, 0, AllocationError::TooManyElements},
                    BlockSizeCase{64, 0, U64_MAX - 32, 0, AllocationError::TooManyElements}));

TEST(ArenaLayout, ImpossibleSizeStopsNamingTheError) {
  EXPECT_EQ(stop_message([] { Arena arena(0, 0, TWO_63); }),
            "Arena allocation failed: TooManyElements");
  EXPECT_EQ(stop_message([] { Arena arena(0, 0, TWO_63 - 1); }),
            "Arena allocation failed: InvalidAlign");
}

// ---- StackArena ----

TEST(StackArena, SecondSmallTensorStartsOnTheNextBoundary) {
  Arena arena(0, 1024, 0);
  Tensor a = arena.stack.alloc_tensor({3});
  Tensor b = arena.stack.alloc_tensor({3});
  EXPECT_EQ(offset_of(b.data, a.data), 64u);
  // A slot's size includes the padding in front of its data. Tensor a takes 12 bytes, then b skips
  // 52 to reach offset 64 and takes 12 more, so slot 1 counts 64 and the sum is 76.
  EXPECT_EQ(arena.stack.slot_size(0), 12u);
  EXPECT_EQ(arena.stack.slot_size(1), 64u);
  EXPECT_EQ(arena.stack.used(), 76u);
  EXPECT_EQ(a.storage.kind, StorageKind::Stack);
  EXPECT_EQ(b.storage.index, 1u);
}

// Dims are right-aligned in the four shape slots, with 1 in front. The strides of those leading
// slots hold the full element count, 6 here.
TEST(StackArena, TensorIsContiguousWithFullStrides) {
  Arena arena(0, 1024, 0);
  Tensor t = arena.stack.alloc_tensor({2, 3});
  EXPECT_EQ(t.ndim, 2u);
  EXPECT_EQ(t.len, 6u);
  EXPECT_EQ(t.shape, (Shape4{1, 1, 2, 3}));
  EXPECT_EQ(t.strides, (Strides4{6, 6, 3, 1}));
  Tensor scalar = arena.stack.alloc_tensor({});
  EXPECT_EQ(scalar.ndim, 0u);
  EXPECT_EQ(scalar.len, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(scalar.data) % 64, 0u);
}

// Memory comes back from the top of the stack down. The used bytes are 40 after t0, 144 after t1
// (24 padding and 80 data) and 312 after t2 (48 and 120).
TEST(StackArena, OutOfOrderFreeReturnsMemoryWhenTheSlotsAboveGo) {
  Arena arena(0, 4096, 0);
  Tensor t0 = arena.stack.alloc_tensor({10});
  Tensor t1 = arena.stack.alloc_tensor({20});
  Tensor t2 = arena.stack.alloc_tensor({30});
  const uint64_t used_after_0 = arena.stack.slot_size(0);
  const uint64_t full = arena.stack.used();
  EXPECT_EQ(arena.stack.peak(), full);

  // Freeing the middle slot clears its bit, leaving slots 0 and 2 live, but moves neither top nor
  // used.
  t1.release();
  EXPECT_EQ(arena.stack.top(), 3u);
  EXPECT_EQ(arena.stack.used(), full);
  EXPECT_EQ(arena.stack.live_mask(), 0b101u);

  // Freeing slot 2 pops it together with the dead slot 1 below it, which takes used from 312
  // straight back to 40.
  t2.release();
  EXPECT_EQ(arena.stack.top(), 1u);
  EXPECT_EQ(arena.stack.used(), used_after_0);
  EXPECT_EQ(arena.stack.slot_size(1), 0u);
  EXPECT_EQ(arena.stack.slot_size(2), 0u);
  EXPECT_EQ(arena.stack.peak(), full);

  t0.release();
  EXPECT_EQ(arena.stack.top(), 0u);
  EXPECT_EQ(arena.stack.used(), 0u);
}

// The 64 one-float tensors end at byte 63 * 64 + 4 = 4036. Popping the last one destroys it, which
// releases slot 63 and makes room for one more.
TEST(StackArena, SixtyFifthLiveSlotStops) {
  Arena arena(0, 64 * 64, 0);
  std::vector<Tensor> live;
  for (int i = 0; i < 64; ++i) live.push_back(arena.stack.alloc_tensor({1}));
  EXPECT_THROW(arena.stack.alloc_tensor({1}), InternalError);
  live.pop_back();
  EXPECT_NO_THROW(arena.stack.alloc_tensor({1}));
}

TEST(StackArena, AllocationPastTheRegionStops) {
  Arena arena(0, 100, 0);  // region rounds up to 128 bytes
  Tensor a = arena.stack.alloc_tensor({16});
  // 17 floats are 68 bytes and would end at 132, past 128. The refused request must leave no slot
  // behind, so the 64 bytes that still fit can be taken afterwards and end exactly at 128.
  EXPECT_EQ(stop_message([&] { arena.stack.alloc_tensor({17}); }),
            "StackArena overflow: 68 bytes requested with 64 of 128 bytes in use");
  EXPECT_EQ(arena.stack.top(), 1u);
  Tensor b = arena.stack.alloc_tensor({16});
  EXPECT_EQ(arena.stack.used(), 128u);
}

TEST(StackArena, DestroyingTensorsInReverseOrderEmptiesTheArena) {
  Arena arena(0, 4096, 0);
  {
    Tensor a = arena.stack.alloc_tensor({4, 4});
    Tensor b = arena.stack.alloc_tensor({2});
    // The move hands slot 1 to moved and leaves b absent, so the slot is released once though both
    // objects are destroyed. Locals die in reverse order, so slot 1 goes before slot 0.
    Tensor moved = std::move(b);
    EXPECT_TRUE(b.is_absent());
    EXPECT_EQ(arena.stack.top(), 2u);
  }
  EXPECT_EQ(arena.stack.top(), 0u);
  EXPECT_EQ(arena.stack.used(), 0u);
}

// ---- HeapArena ----

// The state every frame starts from: block 0 free over the whole region, all records spare.
void expect_one_free_block(const HeapArena& heap) {
  EXPECT_EQ(heap.first_block(), 0u);
  EXPECT_TRUE(heap.block(0).free);
  EXPECT_EQ(heap.block(0).size, heap.capacity());
  EXPECT_FALSE(heap.block(0).has_next);
  // A lower count would mean that a merge had not handed its record back.
  EXPECT_EQ(heap.spare_count(), 63u);
  EXPECT_EQ(heap.used(), 0u);
}

TEST(HeapArena, SplitAndMergeBack) {
  Arena arena(0, 0, 1024);
  HeapArena& heap = arena.heap;
  const HeapAllocation a = heap.alloc(16);
  EXPECT_EQ(a.block, 0u);
  EXPECT_EQ(a.len, 16u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(a.data), heap.base());
  EXPECT_EQ(heap.block(0).size, 64u);
  EXPECT_FALSE(heap.block(0).free);
  EXPECT_EQ(heap.block(0).next, 1u);
  EXPECT_EQ(heap.block(1).size, 960u);
  EXPECT_EQ(heap.block(1).offset, 64u);
  EXPECT_TRUE(heap.block(1).free);
  EXPECT_EQ(heap.block(1).prev, 0u);
  EXPECT_EQ(heap.spare_count(), 62u);
  EXPECT_EQ(heap.used(), 64u);
  EXPECT_EQ(heap.peak(), 64u);

  heap.free(a.block);
  expect_one_free_block(heap);
  // The merge puts record 1 back on top of the spare list, so the next split takes the same record
  // again.
  EXPECT_EQ(heap.spare(62), 1u);
  EXPECT_EQ(heap.peak(), 64u);
}

// Free at the 100-byte request are 256 bytes at 0, 128 at 320 and 512 at 512. The 128-byte block
// is the tightest fit and keeps its record; the 28 bytes left at 420 become a new free block
// linked in before the one at 448.
TEST(HeapArena, BestFitTakesTheSmallerBlockAndSplitsIt) {
  Arena arena(0, 0, 1024);
  HeapArena& heap = arena.heap;
  const HeapAllocation a = heap.alloc(64);  // [0, 256)
  const HeapAllocation b = heap.alloc(16);  // [256, 320)
  const HeapAllocation c = heap.alloc(32);  // [320, 448)
  const HeapAllocation d = heap.alloc(16);  // [448, 512); [512, 1024) stays free
  heap.free(a.block);
  heap.free(c.block);

  const HeapAllocation e = heap.alloc(25);  // 100 bytes
  EXPECT_EQ(e.block, c.block);
  EXPECT_EQ(offset_of(e.data, heap.base()), 320u);
  const HeapBlock& taken = heap.block(e.block);
  EXPECT_EQ(taken.size, 100u);
  const HeapBlock& rest = heap.block(taken.next);
  EXPECT_EQ(rest.offset, 420u);
  EXPECT_EQ(rest.size, 28u);
  EXPECT_TRUE(rest.free);
  EXPECT_EQ(rest.prev, e.block);
  EXPECT_EQ(heap.block(rest.next).prev, taken.next);
  EXPECT_EQ(heap.block(rest.next).offset, 448u);

  // The next allocation starts on a 64-byte boundary past the odd split point: 420 -> 448
  // does not fit 28 bytes with padding, so 16 bytes land in the 256-byte block at 0.
  const HeapAllocation f = heap.alloc(4);
  EXPECT_EQ(offset_of(f.data, heap.base()), 0u);
  (void)b;
  (void)d;
}

// The region is filled exactly, so the two freed 128-byte blocks are the only candidates. They are
// freed against address order, so a search that followed the order of freeing would return c
// first.
TEST(HeapArena, AmongEqualSizesTheFirstInAddressOrderWins) {
  Arena arena(0, 0, 640);
  HeapArena& heap = arena.heap;
  const HeapAllocation a = heap.alloc(32);  // [0, 128)
  heap.alloc(16);                           // [128, 192)
  const HeapAllocation c = heap.alloc(32);  // [192, 320)
  heap.alloc(80);                           // [320, 640)
  heap.free(c.block);
  heap.free(a.block);
  EXPECT_EQ(heap.alloc(32).block, a.block);
  EXPECT_EQ(heap.alloc(32).block, c.block);
}

TEST(HeapArena, FreeingTheMiddleBlockMergesBothNeighbours) {
  Arena arena(0, 0, 1024);
  HeapArena& heap = arena.heap;
  const HeapAllocation a = heap.alloc(16);
  const HeapAllocation b = heap.alloc(16);
  const HeapAllocation c = heap.alloc(16);
  heap.free(a.block);
  heap.free(c.block);  // merges with the free tail
  // Three records are in use, a, b and c grown by the tail, hence 64 - 3 = 61 spare.
  EXPECT_EQ(heap.spare_count(), 61u);
  heap.free(b.block);
  expect_one_free_block(heap);
  EXPECT_EQ(heap.peak(), 192u);
}

TEST(HeapArena, FragmentationFailureText) {
  Arena arena(0, 0, 1848);
  HeapArena& heap = arena.heap;
  const HeapAllocation big = heap.alloc(250);  // [0, 1000)
  heap.alloc(6);                               // 24 bytes padded to [1000, 1048)
  heap.free(big.block);                        // free: 1000 at 0 and 800 at 1048
  EXPECT_EQ(heap.capacity() - heap.used(), 1800u);
  // The longest free run is 1000 bytes, so 1200 cannot be placed although 1800 are free. The
  // failed request changes nothing, and 1000 bytes still go into the first block.
  EXPECT_EQ(stop_message([&] { heap.alloc(300); }),
            "Failed to allocate 1200 bytes: memory is too fragmented (1800 bytes free)");
  EXPECT_EQ(heap.alloc(250).block, big.block);
}

TEST(HeapArena, SplitNeedingASixtyFifthRecordStops) {
  // This is room for 65 units of 64 bytes. After 63 allocations one free block of 128 bytes is
  // left and the 64 records are used up, so taking 64 bytes of it would need a 65th record for the
  // rest.
  Arena arena(0, 0, 64 * 64 + 64);
  std::vector<HeapAllocation> blocks;
  for (int i = 0; i < 63; ++i) blocks.push_back(arena.heap.alloc(16));
  EXPECT_EQ(arena.heap.spare_count(), 0u);
  EXPECT_EQ(stop_message([&] { arena.heap.alloc(16); }),
            "HeapArena has no spare block record: 64 blocks in use");
  EXPECT_NO_THROW(arena.heap.alloc(32));  // fits the last block whole: no split needed
  // Records are numbered 0 to 63, so 64 names none.
  EXPECT_THROW(arena.heap.free(64), InternalError);
}

TEST(HeapArena, HeapTensorReleaseFreesItsBlock) {
  Arena arena(0, 0, 1024);
  {
    Tensor t = arena.heap.alloc_tensor({2, 5});
    EXPECT_EQ(t.storage.kind, StorageKind::Heap);
    EXPECT_EQ(t.len, 10u);
    EXPECT_EQ(t.strides, (Strides4{10, 10, 5, 1}));
    EXPECT_EQ(arena.heap.used(), 40u);
  }
  EXPECT_EQ(arena.heap.used(), 0u);
  EXPECT_EQ(arena.heap.block(0).size, 1024u);
}

// ---- StateArena ----

TEST(StateArena, AllocationsAreZeroedAlignedAndBounded) {
  alignas(64) uint8_t region[192];
  // The 0xff fill makes it visible which bytes an allocation zeroes and which it leaves alone.
  std::memset(region, 0xff, sizeof(region));
  StateArena state(region, 150);  // region rounds up to 192 bytes
  float* a = state.alloc(3);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(a), region);
  EXPECT_EQ(state.used(), 12u);
  float* b = state.alloc(5);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(b), region + 64);
  EXPECT_EQ(state.used(), 84u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[i], 0.0f);
  EXPECT_EQ(region[84], 0xff);  // nothing past the allocation is touched
  // The next aligned start is 128, and 128 + 68 = 196 exceeds 192; the text reports the 84 bytes
  // used before padding. The 64 bytes of the tensor below then fit exactly.
  EXPECT_EQ(stop_message([&] { state.alloc(17); }),
            "StateArena overflow: 68 bytes requested with 84 of 192 bytes in use");
  Tensor t = state.alloc_tensor({2, 8});
  EXPECT_EQ(t.storage.kind, StorageKind::Borrowed);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(t.data), region + 128);
}

}  // namespace
}  // namespace morvex
