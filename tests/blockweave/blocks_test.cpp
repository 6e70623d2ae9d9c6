/*
 * Exercises the float sample blocks: a view over caller-owned channel buffers, a planar block that
 * owns its samples, and a sequential block that keeps its channels at a fixed stride in one run.
 * Refused calls run inside stop_message, whose returned text is compared with the exact expected
 * message. Allocation counts come from an AllocationScope opened after the setup, so they cover
 * just the calls made before count() is read.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "blockweave/planar/planar_block.h"
#include "blockweave/planar/planar_view_mut.h"
#include "blockweave/sequential/sequential_block.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"

namespace {

using blockweave::PlanarBlock;
using blockweave::PlanarViewMut;
using blockweave::SequentialBlock;

// Argument order matters. In these tests the left value belongs to the later slice or the copy's
// source, and the right value to the first slice or the copy's target.
std::string equality_failure(unsigned long long left, unsigned long long right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

TEST(PlanarViewMut, FromSlicesChecksCountsThenLengths) {
  std::vector<float> a(480), b(480), shorter(479);
  const std::array<std::span<float>, 2> equal{a, b};
  const std::array<std::span<float>, 2> unequal{a, shorter};

  EXPECT_EQ(test_support::stop_message([&] { PlanarViewMut::from_slices(equal, 3, 480); }),
            "assertion failed: num_channels_visible <= num_channels_available as u16");
  EXPECT_EQ(test_support::stop_message([&] { PlanarViewMut::from_slices(equal, 2, 481); }),
            "assertion failed: num_frames_visible <= num_frames_available");
  // 479 frames fit in either slice and two channels exist, so neither visible-count check can be
  // what stops here. The message compares the second slice's 479 with the first one's 480.
  EXPECT_EQ(test_support::stop_message([&] { PlanarViewMut::from_slices(unequal, 2, 479); }),
            equality_failure(479, 480));

  // One channel of 100 frames is visible out of two of 480. The available counts still report the
  // whole storage, while channel(1) is refused although a buffer for it was passed.
  const PlanarViewMut view = PlanarViewMut::from_slices(equal, 1, 100);
  EXPECT_EQ(view.num_channels_available(), 2);
  EXPECT_EQ(view.num_frames_available(), 480u);
  EXPECT_EQ(view.channel(0).data(), a.data());
  EXPECT_EQ(view.channel(0).size(), 100u);
  EXPECT_EQ(test_support::stop_message([&] { view.channel(1); }),
            "assertion failed: channel < self.num_channels");

  // With no slices there is no length to take, so the available frame count is 0 and zero visible
  // frames pass.
  const PlanarViewMut empty = PlanarViewMut::from_slices({}, 0, 0);
  EXPECT_EQ(empty.num_frames_available(), 0u);
}

TEST(PlanarViewMut, FromPointersHoldsUpToSixteenChannelsWithoutAllocating) {
  // One buffer more than the 16 channels a view can hold, so the same pointer list serves both the
  // accepted and the refused count.
  std::vector<std::vector<float>> buffers(17, std::vector<float>(8, 0.0f));
  std::vector<float*> pointers;
  for (auto& buffer : buffers) pointers.push_back(buffer.data());

  test_support::AllocationScope scope;
  PlanarViewMut view = PlanarViewMut::from_pointers(pointers.data(), 16, 8);
  const PlanarViewMut copy = view;  // a copy still reaches the caller's buffers
  EXPECT_EQ(scope.count(), 0u);
  // Writes the last sample of the last channel through the copy. Copying a view duplicates the
  // channel pointers, not the samples, and a const view still gives writable channels.
  copy.channel(15)[7] = 3.0f;
  EXPECT_EQ(buffers[15][7], 3.0f);
  EXPECT_EQ(view.num_channels(), 16);

  EXPECT_EQ(test_support::stop_message([&] { PlanarViewMut::from_pointers(pointers.data(), 17, 8); }),
            "num_channels exceeds MAX_CHANNELS");
  // A null pointer list is accepted when the channel count is 0.
  EXPECT_EQ(PlanarViewMut::from_pointers(nullptr, 0, 8).num_channels(), 0);

  // A null channel is refused when the view has 8 frames, but accepted with 0 frames, where no
  // sample can be reached through it.
  pointers[1] = nullptr;
  EXPECT_EQ(test_support::stop_message([&] { PlanarViewMut::from_pointers(pointers.data(), 2, 8); }),
            "channel pointer is null");
  EXPECT_EQ(PlanarViewMut::from_pointers(pointers.data(), 2, 0).num_frames(), 0u);
}

TEST(PlanarBlock, StartsZeroedAndViewsItsOwnBuffers) {
  PlanarBlock block(3, 5);
  EXPECT_EQ(block.num_channels_allocated(), 3);
  EXPECT_EQ(block.num_frames_allocated(), 5u);
  for (std::uint16_t c = 0; c < 3; ++c) {
    for (float sample : block.channel(c)) EXPECT_EQ(sample, 0.0f);
  }
  EXPECT_EQ(test_support::stop_message([&] { block.channel(3); }),
            "assertion failed: channel < self.num_channels");

  // The view is taken after the move, so it has to reach the buffers now held by the new owner.
  // The write to the last sample of the last channel is read back through the block itself.
  PlanarBlock moved = std::move(block);
  test_support::AllocationScope scope;
  const PlanarViewMut view = moved.view_mut();
  EXPECT_EQ(scope.count(), 0u);
  view.channel(2)[4] = 1.5f;
  EXPECT_EQ(moved.channel(2)[4], 1.5f);
  EXPECT_EQ(view.num_channels(), 3);
  EXPECT_EQ(view.num_frames(), 5u);
}

TEST(SequentialBlock, ChannelsSitAtTheAllocatedStride) {
  SequentialBlock block(2, 4);
  block.set_visible(2, 3);
  // Only 3 of 4 allocated frames are visible, yet channel 1 starts at element 4, not 3: shrinking
  // the visible size leaves the stride alone.
  EXPECT_EQ(block.channel(1).data(), block.data().data() + 4);
  EXPECT_EQ(block.channel(1).size(), 3u);

  for (std::size_t i = 0; i < 8; ++i) block.data()[i] = static_cast<float>(i + 1);
  test_support::AllocationScope scope;
  block.apply_gain(2.0f);
  EXPECT_EQ(scope.count(), 0u);
  // The visible samples 1, 2, 3 and 5, 6, 7 are doubled. The 4 and the 8 lie in the hidden fourth
  // frame of each channel and keep their values.
  const std::vector<float> expected{2, 4, 6, 4, 10, 12, 14, 8};
  EXPECT_EQ(std::vector<float>(block.data().begin(), block.data().end()), expected);

  EXPECT_EQ(test_support::stop_message([&] { block.set_visible(3, 3); }),
            "assertion failed: num_channels <= self.num_channels_allocated");
  EXPECT_EQ(test_support::stop_message([&] { block.set_visible(2, 5); }),
            "assertion failed: num_frames <= self.num_frames_allocated");
  EXPECT_EQ(test_support::stop_message([&] { block.channel(2); }),
            "assertion failed: channel < self.num_channels");
  // Two channels of 2^64 - 1 frames need more elements than 64 bits can count, so construction
  // must stop instead of wrapping to a small allocation.
  EXPECT_EQ(
      test_support::stop_message([&] { SequentialBlock(2, std::numeric_limits<std::uint64_t>::max()); }),
      "capacity overflow");
}

TEST(SequentialBlock, GainOfOneTouchesNothingNotEvenNaN) {
  SequentialBlock block(1, 3);
  // A NaN never compares equal to itself, so the test follows its bit pattern, copied in and out
  // with memcpy. The negative zero needs signbit for a similar reason: it compares equal to 0.0f.
  const std::uint32_t nan_bits = 0x7fc01234u;
  std::memcpy(&block.data()[0], &nan_bits, sizeof nan_bits);
  block.data()[1] = -0.0f;
  block.apply_gain(1.0f);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &block.data()[0], sizeof bits);
  EXPECT_EQ(bits, nan_bits);
  EXPECT_TRUE(std::signbit(block.data()[1]));

  block.data()[2] = 1.0f;
  block.apply_gain(std::nanf(""));
  EXPECT_TRUE(std::isnan(block.data()[2]));

  // With zero frames a gain of 1 returns normally while a gain of 2 stops, so the shortcut for 1
  // must come before the check on the chunk size.
  SequentialBlock empty(1, 0);
  empty.apply_gain(1.0f);
  EXPECT_EQ(test_support::stop_message([&] { empty.apply_gain(2.0f); }), "chunk size must be non-zero");
}

TEST(SequentialBlock, CopyFromChecksCountsAndWalksEachStride) {
  SequentialBlock source(2, 5);
  // The source stride is 5, so channel 1 starts at value 5. With 3 visible frames the copy takes
  // 0, 1, 2 and 5, 6, 7 and packs them at the target's stride of 3.
  for (std::size_t i = 0; i < 10; ++i) source.data()[i] = static_cast<float>(i);
  source.set_visible(2, 3);
  SequentialBlock target(2, 3);

  test_support::AllocationScope scope;
  target.copy_from(source);
  EXPECT_EQ(scope.count(), 0u);
  const std::vector<float> expected{0, 1, 2, 5, 6, 7};
  EXPECT_EQ(std::vector<float>(target.data().begin(), target.data().end()), expected);

  SequentialBlock a(1, 480), b(1, 481), two(2, 480);
  EXPECT_EQ(test_support::stop_message([&] { a.copy_from(b); }), equality_failure(481, 480));
  EXPECT_EQ(test_support::stop_message([&] { a.copy_from(two); }), equality_failure(2, 1));
}

}  // namespace
