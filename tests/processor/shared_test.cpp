/*
 * Checks three separate things: the numeric values and sizes of constants read through C linkage,
 * the reference counts of Shared, and the range checks of VadShared::set_parameter. The Shared
 * tests use Tracked, whose destructor bumps a counter, so both an early and a repeated destruction
 * show up. They cover nested scopes on one thread first, then copying from four threads at once.
 * The parameter tests are table driven: each ParameterCase sets the bound, makes one call and then
 * compares all three stored fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "processor/shared.h"
#include "processor/shared_blocks.h"

extern "C" {
// The bounds 13 and 3 come back as loop limits in the test below, so adding a code means changing
// the array, the limit and the expected table together.
extern const ResultCode core_header_result_codes[13];
extern const VadParameter core_header_vad_parameters[3];
extern const unsigned core_header_result_code_size;
extern const unsigned core_header_vad_parameter_size;
}

namespace processor {
namespace {

TEST(CoreHeader, CodesSeenFromCMatchTheTable) {
  // The codes have gaps (6, and 9 to 99), so an index is not its code: index 6 holds 7 and index 8
  // holds 100.
  const std::int32_t expected[] = {0, 1, 2, 3, 4, 5, 7, 8, 100, 101, 102, 103, 104};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(core_header_result_codes[i], expected[i]) << i;
  // The parameter ids have no gaps; VadParameterTest relies on this when it uses an id as an array
  // index.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core_header_vad_parameters[i], static_cast<VadParameter>(i));
  EXPECT_EQ(core_header_result_code_size, 4u);
  EXPECT_EQ(core_header_vad_parameter_size, 4u);
}

// Counts its own destructions, to see exactly when a shared value goes.
struct Tracked {
  // The counter belongs to the caller and must outlive the value, which is why the tests declare
  // it before the handle.
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  ~Tracked() { ++*destroyed; }
  int* destroyed;
};

TEST(Shared, ValueGoesWithTheLastStrongReference) {
  int destroyed = 0;
  {
    Shared<Tracked> first = Shared<Tracked>::make(&destroyed);
    EXPECT_EQ(first.strong_count(), 1u);
    // The weak count is 1 with no weak handle in sight, and it stays 1 with three strong ones: the
    // strong references together account for a single weak one.
    EXPECT_EQ(first.weak_count(), 1u);
    {
      Shared<Tracked> second = first;
      Shared<Tracked> third = second;
      EXPECT_EQ(first.strong_count(), 3u);
      EXPECT_EQ(first.weak_count(), 1u);
      // A move hands the reference over without touching the count: third becomes empty, and
      // first, second and moved make up the 3.
      Shared<Tracked> moved = std::move(third);
      EXPECT_FALSE(third);
      EXPECT_EQ(first.strong_count(), 3u);
    }
    // Only second and moved give a reference back at the brace; had the emptied third released one
    // too, the count would be 0 here.
    EXPECT_EQ(first.strong_count(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(Shared, CountsStayExactUnderConcurrentHolders) {
  int destroyed = 0;
  Shared<Tracked> root = Shared<Tracked>::make(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // root is captured by reference, so starting a thread adds no count of its own. The threads
    // make 4 × 20000 × 2 = 160000 copies and drop as many, and a lost update would leave the count
    // off 1 or destroy the value early.
    threads.emplace_back([&root] {
      for (int i = 0; i < 20000; ++i) {
        Shared<Tracked> copy = root;
        Shared<Tracked> again = copy;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(root.strong_count(), 1u);
  EXPECT_EQ(destroyed, 0);
}

struct ParameterCase {
  const char* name;
  float max_hold;  // the bound of the hold: 0.05 before initialisation
  VadParameter parameter;
  float value;
  ResultCode expected;
};

// Lets GoogleTest print a case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ParameterCase& c) { return os << c.name; }

class VadParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(VadParameterTest, AcceptsExactlyTheInclusiveRange) {
  const ParameterCase& c = GetParam();
  VadShared shared;
  shared.max_speech_hold_duration = c.max_hold;
  // Taken after the bound is set and before the call, this copy holds what a refused value must
  // leave in place.
  const VadShared before = shared;
  EXPECT_EQ(shared.set_parameter(c.parameter, c.value), c.expected);
  const float stored[] = {shared.speech_hold_duration, shared.sensitivity,
                          shared.minimum_speech_duration};
  const float old[] = {before.speech_hold_duration, before.sensitivity,
                       before.minimum_speech_duration};
  // Both arrays are indexed by parameter id, so their order must follow the ids. An accepted value
  // may change its own field only, and a refused one none.
  for (VadParameter p = 0; p < 3; ++p) {
    const bool written = c.expected == ResultCode_Success && p == c.parameter;
    if (written) {
      EXPECT_EQ(stored[p], c.value);
    } else {
      EXPECT_EQ(stored[p], old[p]) << "parameter " << p;
    }
  }
}

// Comparisons with NaN are false, so a check of the form "below minimum or above maximum" would
// let it through; the NaN cases demand a refusal.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bounds and values on the edge use the same float literal, so equality is exact. The unknown ids
// match no field, so those cases require all three to stay unchanged. Case names become test names
// and must be unique and free of dots, hence "minimum_1_01".
INSTANTIATE_TEST_SUITE_P(
    Ranges, VadParameterTest,
    ::testing::Values(
        ParameterCase{"hold_0", 0.05f, VadParameter_SpeechHoldDuration, 0.0f, ResultCode_Success},
        ParameterCase{"hold_at_default_bound", 0.05f, VadParameter_SpeechHoldDuration, 0.05f,
                      ResultCode_Success},
        ParameterCase{"hold_above_default_bound", 0.05f, VadParameter_SpeechHoldDuration, 0.06f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"hold_at_20_hops", 0.2f, VadParameter_SpeechHoldDuration, 0.2f,
                      ResultCode_Success},
        ParameterCase{"hold_above_20_hops", 0.2f, VadParameter_SpeechHoldDuration, 0.21f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"hold_negative", 0.2f, VadParameter_SpeechHoldDuration, -0.01f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"hold_nan", 0.2f, VadParameter_SpeechHoldDuration, kNan,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"sensitivity_1", 0.05f, VadParameter_Sensitivity, 1.0f, ResultCode_Success},
        ParameterCase{"sensitivity_15", 0.05f, VadParameter_Sensitivity, 15.0f, ResultCode_Success},
        ParameterCase{"sensitivity_0_99", 0.05f, VadParameter_Sensitivity, 0.99f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"sensitivity_15_5", 0.05f, VadParameter_Sensitivity, 15.5f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"sensitivity_nan", 0.05f, VadParameter_Sensitivity, kNan,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"sensitivity_inf", 0.05f, VadParameter_Sensitivity, kInf,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"minimum_1", 0.05f, VadParameter_MinimumSpeechDuration, 1.0f,
                      ResultCode_Success},
        ParameterCase{"minimum_0", 0.05f, VadParameter_MinimumSpeechDuration, 0.0f,
                      ResultCode_Success},
        ParameterCase{"minimum_1_01", 0.05f, VadParameter_MinimumSpeechDuration, 1.01f,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"minimum_nan", 0.05f, VadParameter_MinimumSpeechDuration, kNan,
                      ResultCode_ParameterOutOfRange},
        ParameterCase{"unknown_id_3", 0.05f, 3, 0.01f, ResultCode_ParameterOutOfRange},
        ParameterCase{"unknown_id_max", 0.05f, 0xffffffffu, 0.01f, ResultCode_ParameterOutOfRange}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace processor
