/*
 * Checks the buffer sizes and latencies that adapter_layout derives for joining audio calls of one
 * length to processing hops of another. A table of worked examples pins every field of the result,
 * and a sweep over hop and frame lengths then compares the adapter latency with a brute-force
 * search. The second check does not rest on the table's numbers.
 */
#include "processor/adapter_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace processor {
namespace {

// In h480_n256, the gcd is 32, so the latency is 480 - 32 = 448 and the ring holds 480 + 448 =
// 928. The dry latency is 480 * (2 + 1) = 1440, and the output delay is 448 + 1440 = 1888.
struct LayoutCase {
  const char* name;
  std::uint64_t hop;
  std::uint64_t num_frames;
  bool variable;
  std::uint32_t latency_hops;
  AdapterLayout expected;
};

// Lets GoogleTest print a case by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

class AdapterLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AdapterLayoutTest, MatchesWorkedExample) {
  const LayoutCase& c = GetParam();
  const AdapterLayout got = adapter_layout(c.hop, c.num_frames, c.variable, c.latency_hops);
  EXPECT_EQ(got.hop, c.expected.hop);
  EXPECT_EQ(got.gcd, c.expected.gcd);
  EXPECT_EQ(got.adapter_latency, c.expected.adapter_latency);
  EXPECT_EQ(got.ring_capacity, c.expected.ring_capacity);
  EXPECT_EQ(got.input_latency, c.expected.input_latency);
  EXPECT_EQ(got.output_latency, c.expected.output_latency);
  EXPECT_EQ(got.output_delay, c.expected.output_delay);
  EXPECT_EQ(got.dry_capacity, c.expected.dry_capacity);
  EXPECT_EQ(got.dry_latency, c.expected.dry_latency);
}

// {hop, gcd, adapter latency, ring capacity, input latency, output latency, output delay,
//  dry capacity, dry latency}
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, AdapterLayoutTest,
    ::testing::Values(
        LayoutCase{"h480_n480", 480, 480, false, 2, {480, 480, 0, 480, 0, 0, 1440, 2880, 1440}},
        LayoutCase{"h441_n256", 441, 256, false, 2, {441, 1, 440, 881, 440, 0, 1763, 3086, 1323}},
        LayoutCase{"h480_n256", 480, 256, false, 2, {480, 32, 448, 928, 448, 0, 1888, 3328, 1440}},
        LayoutCase{"h480_n256_variable", 480, 256, true, 2,
                   {480, 32, 928, 1408, 928, 0, 2368, 3808, 1440}},
        LayoutCase{"h160_n1024", 160, 1024, false, 2, {160, 32, 128, 1152, 0, 128, 608, 1088, 480}},
        LayoutCase{"h480_n960", 480, 960, false, 2, {480, 480, 0, 960, 0, 0, 1440, 2880, 1440}},
        LayoutCase{"h480_n480_variable", 480, 480, true, 2,
                   {480, 480, 480, 960, 0, 480, 1920, 3360, 1440}},
        LayoutCase{"h80_n1", 80, 1, false, 2, {80, 1, 79, 159, 79, 0, 319, 559, 240}},
        LayoutCase{"h1920_n100_variable", 1920, 100, true, 0,
                   {1920, 20, 3820, 5740, 3820, 0, 5740, 11500, 1920}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The base latency is the most samples a cycle of frames leaves waiting for a hop: simulate the
// adapter over one full cycle and compare.
TEST(AdapterLayout, BaseLatencyIsTheLargestRemainderOverACycle) {
  for (std::uint64_t hop : {80u, 110u, 160u, 221u, 441u, 480u, 1920u}) {
    for (std::uint64_t frames : {1u, 7u, 100u, 256u, 441u, 480u, 1000u, 1024u, 4096u}) {
      std::uint64_t worst = 0;
      // After k calls, k * frames % hop samples are left over. The remainders repeat after at most
      // hop calls, so k below hop covers them: for hop 480 and 256 frames, k = 13 gives 3328 % 480
      // = 448, the largest. If frames is a multiple of hop, it stays 0.
      for (std::uint64_t k = 1; k < hop; ++k) worst = std::max(worst, k * frames % hop);
      EXPECT_EQ(adapter_layout(hop, frames, false, 2).adapter_latency, worst)
          << "hop " << hop << " frames " << frames;
      // Variable call lengths cost exactly one more hop than the fixed case.
      EXPECT_EQ(adapter_layout(hop, frames, true, 2).adapter_latency, worst + hop);
    }
  }
}

}  // namespace
}  // namespace processor
