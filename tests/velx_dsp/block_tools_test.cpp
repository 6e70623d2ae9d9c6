/*
 * Tests mix_down, which reduces a planar block to one channel, and mix_into_channels, which blends
 * a mono block into each channel of a planar one in place. The helpers planar and mono build the
 * inputs from literal samples. Results are compared exactly, since the order of the float
 * operations is part of what is tested. AllocationScope shows that the mixing itself does not
 * allocate, and stop_message captures the text of a failed precondition.
 */
#include "velx_dsp/block_tools/block_tools.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/alloc_counter.h"
#include "support/stop_message.h"

namespace {

using blockweave::PlanarBlock;
using blockweave::SequentialBlock;
using velx_dsp::mix_down;
using velx_dsp::mix_into_channels;

// The first row sets the frame count, so no later row may be longer; an empty list gives a block
// of no channels and no frames.
PlanarBlock planar(const std::vector<std::vector<float>>& channels) {
  PlanarBlock block(static_cast<std::uint16_t>(channels.size()), channels.empty() ? 0 : channels[0].size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), block.channel(static_cast<std::uint16_t>(c)).begin());
  }
  return block;
}

SequentialBlock mono(const std::vector<float>& samples) {
  SequentialBlock block(1, samples.size());
  std::copy(samples.begin(), samples.end(), block.data().begin());
  return block;
}

struct MixDownCase {
  const char* name;
  std::vector<std::vector<float>> channels;
  float expected;
  friend std::ostream& operator<<(std::ostream& os, const MixDownCase& c) { return os << c.name; }
};

class MixDown : public ::testing::TestWithParam<MixDownCase> {};

TEST_P(MixDown, IsTheSumTimesTheReciprocal) {
  const MixDownCase& c = GetParam();
  const PlanarBlock source = planar(c.channels);
  SequentialBlock out(1, source.num_frames());
  // Opened after both blocks exist, so their own storage is not counted.
  test_support::AllocationScope scope;
  mix_down(source, out);
  EXPECT_EQ(scope.count(), 0u);
  // Each case repeats the same values in every frame, so one expected number serves the whole
  // output.
  for (float sample : out.channel(0)) EXPECT_EQ(sample, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixDown,
                         ::testing::Values(
                             // 5 × f32(1/3), one bit above f32(5/3) = 1.6666666269302368.
                             MixDownCase{"OneTwoTwo", {{1, 1}, {2, 2}, {2, 2}}, 1.6666667461395264f},
                             MixDownCase{"OneChannelCopies", {{0.3f, 0.3f}}, 0.3f},
                             MixDownCase{"TwoChannels", {{0.25f}, {0.75f}}, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MixDown, ChecksBeforeWriting) {
  const PlanarBlock source = planar({{1, 2, 3}});
  SequentialBlock two_channels(2, 3), wrong_length = mono({9, 9});
  EXPECT_EQ(test_support::stop_message([&] { mix_down(source, two_channels); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  EXPECT_EQ(test_support::stop_message([&] { mix_down(source, wrong_length); }),
            "assertion `left == right` failed\n  left: 3\n right: 2");
  // The 9 is still there, so the length check ran before any sample was written.
  EXPECT_EQ(wrong_length.data()[0], 9.0f);
  // A length of 0 matches the source, so the call gets past the shape checks and stops on reading
  // a channel that does not exist.
  SequentialBlock empty(1, 0);
  EXPECT_EQ(test_support::stop_message([&] { mix_down(PlanarBlock(0, 0), empty); }),
            "assertion failed: channel < self.num_channels");
}

TEST(MixIntoChannels, BlendsEveryChannelWithTheWetShare) {
  const SequentialBlock enhanced = mono({1.0f, -2.0f, 0.1f});
  // 0.3 and 0.6 have no exact float form; the expected value below repeats the same steps (1 -
  // wet, two products, one sum) so that it rounds alike.
  for (float wet : {1.0f, 0.5f, 0.3f, 0.6f}) {
    PlanarBlock block = planar({{3.0f, 0.7f, 0.2f}, {-1.0f, 5.0f, 0.9f}});
    // Blending overwrites block, so its input is kept in a second one.
    const PlanarBlock before = planar({{3.0f, 0.7f, 0.2f}, {-1.0f, 5.0f, 0.9f}});
    test_support::AllocationScope scope;
    mix_into_channels(enhanced, block, wet);
    EXPECT_EQ(scope.count(), 0u);
    const float dry = 1.0f - wet;
    for (std::uint16_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < 3; ++i) {
        const float wet_part = enhanced.channel(0)[i] * wet;
        const float dry_part = before.channel(c)[i] * dry;
        EXPECT_EQ(block.channel(c)[i], wet_part + dry_part) << "wet " << wet;
      }
    }
    // With a dry share of 0 the channel's 5 vanishes and the enhanced -2 replaces it.
    if (wet == 1.0f) {
      EXPECT_EQ(block.channel(1)[1], -2.0f);
    }
    // 1 × 0.5 + 3 × 0.5 = 2.
    if (wet == 0.5f) {
      EXPECT_EQ(block.channel(0)[0], 2.0f);
    }
  }
}

TEST(MixIntoChannels, ZeroWetShareChangesNothingAndChecksNothing) {
  const SequentialBlock short_mono = mono({1.0f});
  PlanarBlock block = planar({{3.0f, 4.0f}});
  // The lengths differ (1 against 2), yet a share of 0 returns before they are compared; -0.0f
  // equals 0 and takes the same way out.
  mix_into_channels(short_mono, block, 0.0f);
  mix_into_channels(short_mono, block, -0.0f);
  EXPECT_EQ(block.channel(0)[0], 3.0f);
  EXPECT_EQ(test_support::stop_message([&] { mix_into_channels(short_mono, block, 0.5f); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
  // Two frames match the block, so here it is the channel count that stops the call.
  EXPECT_EQ(test_support::stop_message([&] { mix_into_channels(SequentialBlock(2, 2), block, 0.5f); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  // The stopped calls left the block as it was.
  EXPECT_EQ(block.channel(0)[1], 4.0f);
}

}  // namespace
