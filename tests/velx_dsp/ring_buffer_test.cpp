/*
 * Tests the sample queue ChannelRing, the RingBuffer that applies block transfers to one ring per
 * channel, and the DelayLine built on it. DelayLine::configure creates the rings and prefills them
 * with as many zeros as the latency. Each process call then pushes a block and pops one of the
 * same size, so the output lags by that prefill. The RingBuffer tests get their rings through a
 * configured line. Short transfers are reported by a count or false, while broken preconditions
 * stop with a message.
 */
#include "velx_dsp/ringbuffer/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "velx_dsp/processors/delay/delay_line.h"

namespace {

using blockweave::PlanarBlock;
using velx_dsp::ChannelRing;
using velx_dsp::DelayLine;

std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Letting the indices run to twice the capacity tells full from empty: equal indices mean empty,
// and a distance of one capacity means full, though both point at the same slot.
TEST(ChannelRing, IndicesWrapAtTwiceTheCapacity) {
  constexpr std::uint64_t capacity = 5;
  ChannelRing ring(capacity);
  float next_in = 0.0f, next_out = 0.0f;
  // 2 × capacity single-sample transfers bring both indices back to 0.
  for (std::uint64_t step = 0; step < 2 * capacity; ++step) {
    ASSERT_EQ(ring.push(std::vector<float>{next_in++}, 1, 1), 1u);
    float out = -1.0f;
    ASSERT_EQ(ring.pop(std::span<float>(&out, 1), 1, 1), 1u);
    EXPECT_EQ(out, next_out++);
    EXPECT_LT(ring.read_index(), 2 * capacity);
    EXPECT_LT(ring.write_index(), 2 * capacity);
  }
  // Ten steps move each index by 10, which is 2 × 5 and so wraps to 0.
  EXPECT_EQ(ring.read_index(), 0u);
  EXPECT_EQ(ring.write_index(), 0u);

  // Transfers of several samples that straddle the end of the storage keep their order.
  for (int round = 0; round < 7; ++round) {
    // With 5 slots, the second round starts at slot 3 and covers slots 3, 4 and 0.
    const std::vector<float> in = ramp(3, next_in);
    next_in += 3;
    ASSERT_EQ(ring.push(in, 3, 1), 3u);
    std::vector<float> out(3);
    ASSERT_EQ(ring.pop(out, 3, 1), 3u);
    EXPECT_EQ(out, in);
    EXPECT_EQ(ring.len(), 0u);
  }
}

TEST(ChannelRing, ShortTransfersReportTheirCount) {
  ChannelRing ring(4);
  // A push takes what fits and drops the rest of the input; samples already stored are not
  // overwritten.
  EXPECT_EQ(ring.push(ramp(6, 1), 6, 1), 4u);
  EXPECT_EQ(ring.len(), 4u);
  EXPECT_EQ(ring.push(ramp(1, 9), 1, 1), 0u);
  std::vector<float> out(6, -1.0f);
  EXPECT_EQ(ring.pop(out, 6, 1), 4u);
  // The two trailing -1 show that pop writes no further than the samples it has.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, -1, -1}));
  EXPECT_EQ(ring.len(), 0u);
  ring.push(ramp(2, 1), 2, 1);
  ring.clear();
  EXPECT_EQ(ring.len(), 0u);
  // Clearing is required to make the indices equal, not to bring them to 0.
  EXPECT_EQ(ring.read_index(), ring.write_index());
}

TEST(ChannelRing, StridedTransfersDeinterleave) {
  // Two interleaved channels: push channel 1 at stride 2, pop it back at stride 2.
  const std::vector<float> interleaved{0, 10, 1, 11, 2, 12};
  ChannelRing ring(8);
  // Starting at element 1 with stride 2 reads elements 1, 3 and 5, giving 10, 11 and 12.
  EXPECT_EQ(ring.push(std::span<const float>(interleaved).subspan(1), 3, 2), 3u);
  std::vector<float> out(6, 0.0f);
  EXPECT_EQ(ring.pop(std::span<float>(out).subspan(1), 3, 2), 3u);
  EXPECT_EQ(out, (std::vector<float>{0, 10, 0, 11, 0, 12}));
}

TEST(ChannelRing, RefusesTransfersPastTheCallersBuffer) {
  ChannelRing ring(8);
  // A transfer of n samples spans (n - 1) × stride + 1 elements: 3 at stride 3 need 7 and are
  // refused, while 3 at stride 2 need exactly 5 and pass.
  const std::vector<float> source(5);
  EXPECT_EQ(test_support::stop_message([&] { ring.push(source, 3, 3); }),
            "ring transfer of 3 samples with stride 3 runs past a buffer of 5");
  // The refusal comes before any sample is stored.
  EXPECT_EQ(ring.len(), 0u);
  EXPECT_EQ(ring.push(source, 3, 2), 3u);
  std::vector<float> out(2);
  EXPECT_EQ(test_support::stop_message([&] { ring.pop(out, 3, 1); }),
            "ring transfer of 3 samples with stride 1 runs past a buffer of 2");
  EXPECT_EQ(ring.len(), 3u);
  // No samples fit even an empty buffer; the span formula would underflow for n = 0, so this case
  // needs care.
  EXPECT_EQ(ring.pop(std::span<float>(), 0, 1), 0u);
  EXPECT_EQ(test_support::stop_message([&] { ChannelRing(0); }), "assertion failed: capacity > 0");
}

TEST(RingBuffer, PopBlockFromAShortRingLeavesTheRestAndReportsFalse) {
  DelayLine line;
  // Latency 0 means no prefill, so the ring holds just the three samples pushed next.
  line.configure(1, 8, 0);
  line.rb().channels()[0].push(ramp(3, 1), 3, 1);
  PlanarBlock block(1, 4);
  std::fill(block.channel(0).begin(), block.channel(0).end(), 7.0f);
  // False does not mean nothing happened: the three samples were taken out, and the 7 in the last
  // frame was left alone.
  EXPECT_FALSE(line.rb().pop_block(block));
  EXPECT_EQ(std::vector<float>(block.channel(0).begin(), block.channel(0).end()),
            (std::vector<float>{1, 2, 3, 7}));
}

TEST(RingBuffer, PushBlockVisitsOnlyChannelsWithARing) {
  DelayLine line;
  line.configure(2, 8, 0);
  PlanarBlock block(3, 2);
  // The block has three channels and the line two rings; the extra channel is ignored without
  // making the result false.
  EXPECT_TRUE(line.rb().push_block(block));
  EXPECT_EQ(line.rb().channels()[0].len(), 2u);
  EXPECT_EQ(line.rb().channels()[1].len(), 2u);

  // A short channel does not stop the others.
  line.rb().channels()[0].push(ramp(6, 0), 6, 1);
  // Ring 0 is full with 2 + 6 = 8 samples and takes nothing, yet ring 1 still goes from 2 to 4.
  EXPECT_FALSE(line.rb().push_block(block));
  EXPECT_EQ(line.rb().channels()[1].len(), 4u);
  // With no rings there is nothing to fall short, so the result is true.
  EXPECT_TRUE(velx_dsp::RingBuffer().push_block(block));
}

TEST(DelayLine, ConfigurePrefillsTheLatency) {
  DelayLine line;
  line.configure(2, 4, 3);
  for (const ChannelRing& ring : line.rb().channels()) {
    EXPECT_EQ(ring.read_index(), 0u);
    EXPECT_EQ(ring.write_index(), 3u);
  }
  ChannelRing& ring = line.rb().channels()[0];
  // Three zeros in a ring of 4 leave room for one of the two samples.
  EXPECT_EQ(ring.push(ramp(2, 1), 2, 1), 1u);
  EXPECT_EQ(ring.len(), 4u);
  // The ring is full with read index 0 and write index 4; the write index would wrap at 8, not at
  // 4.
  EXPECT_EQ(ring.write_index(), 4u);

  // The latency must stay below the capacity. The check comes before any change, so the two rings
  // and the latency of 3 survive the refused call.
  EXPECT_EQ(test_support::stop_message([&] { line.configure(1, 4, 4); }),
            "assertion failed: latency < frame_capacity");
  EXPECT_EQ(line.rb().channels().size(), 2u);
  EXPECT_EQ(line.latency(), 3u);
}

struct DelayCase {
  std::uint64_t capacity;
  std::uint64_t latency;
  std::uint64_t block_frames;
};

TEST(DelayLine, DelaysEveryChannelByItsLatency) {
  // Latency plus block length must not exceed the capacity, since a block is pushed before one is
  // popped. The case 8, 4, 4 fills the ring exactly, and latency 0 returns each block unchanged.
  for (const DelayCase& c : {DelayCase{8, 3, 2}, DelayCase{8, 0, 5}, DelayCase{8, 4, 4},
                             DelayCase{3086, 1323, 441}, DelayCase{7, 2, 1}}) {
    SCOPED_TRACE(::testing::Message()
                 << "capacity " << c.capacity << " latency " << c.latency << " frames " << c.block_frames);
    DelayLine line;
    line.configure(2, c.capacity, c.latency);
    PlanarBlock block(2, c.block_frames);
    // Starting at 1 keeps real samples distinct from the zeros of the prefill.
    float next = 1.0f;
    std::vector<float> input;
    for (int call = 0; call < 9; ++call) {
      for (std::uint64_t i = 0; i < c.block_frames; ++i, next += 1.0f) {
        input.push_back(next);
        block.channel(0)[i] = next;
        block.channel(1)[i] = -next;
      }
      // Opened after the input is recorded, because push_back may allocate.
      test_support::AllocationScope scope;
      line.process(block);
      ASSERT_EQ(scope.count(), 0u);
      for (std::uint64_t i = 0; i < c.block_frames; ++i) {
        // Frame number since the start, across calls; with latency 3, frame 5 must carry input 2.
        const std::uint64_t t = call * c.block_frames + i;
        const float expected = t < c.latency ? 0.0f : input[t - c.latency];
        EXPECT_EQ(block.channel(0)[i], expected);
        EXPECT_EQ(block.channel(1)[i], -expected);
      }
    }
  }
}

TEST(DelayLine, SequenceOfTwoFrameBlocks) {
  DelayLine line;
  line.configure(1, 8, 3);
  PlanarBlock block(1, 2);
  // The first call stores 10 and 11 behind three zeros and takes two zeros. The second stores 12
  // and 13 and takes the last zero and 10, and the third takes 11 and 12.
  const std::vector<std::vector<float>> expected{{0, 0}, {0, 10}, {11, 12}};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    block.channel(0)[0] = 10.0f + 2 * call;
    block.channel(0)[1] = 11.0f + 2 * call;
    line.process(block);
    EXPECT_EQ(std::vector<float>(block.channel(0).begin(), block.channel(0).end()), expected[call]);
  }
}

TEST(DelayLine, OverlongBlockStopsAfterStoringWhatFits) {
  DelayLine line;
  line.configure(1, 8, 3);
  PlanarBlock block(1, 6);
  EXPECT_EQ(test_support::stop_message([&] { line.process(block); }),
            "assertion failed: self.rb.push_block(block)");
  // Three zeros plus five of the six frames fill the ring; the stop comes before the pop, so they
  // all stay.
  EXPECT_EQ(line.rb().channels()[0].len(), 8u);
}

TEST(DelayLine, ResetLeavesExactlyTheLatencyInZeros) {
  DelayLine line;
  line.configure(2, 6, 2);
  // The rings are brought out of step first, ring 0 to 2 + 4 = 6 samples and ring 1 to 2 - 1 = 1,
  // so reset has to both drop and add samples.
  line.rb().channels()[0].push(ramp(4, 1), 4, 1);
  std::vector<float> drain(1);
  line.rb().channels()[1].pop(drain, 1, 1);
  test_support::AllocationScope scope;
  line.reset();
  EXPECT_EQ(scope.count(), 0u);
  for (ChannelRing& ring : line.rb().channels()) {
    ASSERT_EQ(ring.len(), 2u);
    // The filler 5 would remain visible if pop delivered fewer than two zeros.
    std::vector<float> out(2, 5.0f);
    ring.pop(out, 2, 1);
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
  }
}

}  // namespace
