/*
 * Drives the runner from container to output frames, for a pass-through model and for real
 * networks. Frames are processed in place, so tests keep a copy of the input wherever they compare
 * it afterwards. Several tests feed two runners over one container with histories that should be
 * equivalent and demand bit-for-bit equal results, which works because the frames and weights are
 * deterministic. Others count allocations, or read the arena to check that memory use matches the
 * sizes stored with the model.
 */
#include "model_runner/model_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"

namespace {

using model_fixture::load_model;
using model_fixture::load_with_plain_weights;
using model_fixture::small_spec;
using model_runner::ModelRunner;
using model_runner::RunnerKind;
using model_writer::BuiltinModel;
using model_writer::NetworkSpec;

NetworkSpec identity_spec() {
  NetworkSpec spec;
  spec.name = "identity-test";
  spec.sample_rate = 16000;
  spec.num_bins = 161;
  spec.latency_hops = 3;
  spec.network = velxmodel::NetworkKind::Identity;
  spec.default_enhancement_level = 0.25f;
  return spec;
}

// Real and imaginary parts use different hash streams, and the seed shifts them in opposite
// directions. The same arguments give the same frame again, which the comparisons between runners
// depend on.
std::vector<std::complex<float>> test_frame(uint64_t bins, float seed) {
  std::vector<std::complex<float>> frame(bins);
  for (uint64_t k = 0; k < bins; ++k) {
    frame[k] = {model_fixture::unit_hash(1, static_cast<uint32_t>(k) + 0) + seed,
                model_fixture::unit_hash(2, static_cast<uint32_t>(k)) - seed};
  }
  return frame;
}

TEST(IdentityRunner, PassesFramesThroughAndAnswersFromTheContainer) {
  const auto model = load_model(identity_spec());
  ModelRunner runner(*model->container);
  EXPECT_EQ(runner.kind(), RunnerKind::Identity);
  EXPECT_EQ(runner.model_id(), "identity-test");
  EXPECT_EQ(runner.sample_rate(), 16000u);
  EXPECT_EQ(runner.num_bins(), 161u);
  EXPECT_EQ(runner.latency_hops(), 3u);
  EXPECT_EQ(runner.default_enhancement_level(), 0.25f);
  EXPECT_FALSE(runner.second_stage_mix().has_value());

  const auto input = test_frame(161, 0.5f);
  auto bins = input;
  runner.process(bins.data(), bins.size());
  EXPECT_EQ(bins, input);
  // A second pass after reset() must still return the input unchanged, so resetting leaves the
  // runner usable.
  runner.reset();
  runner.process(bins.data(), bins.size());
  EXPECT_EQ(bins, input);
}

TEST(IdentityRunner, ProcessAllocatesNothing) {
  const auto model = load_model(identity_spec());
  ModelRunner runner(*model->container);
  auto bins = test_frame(161, 0.0f);
  // The model, the runner and the frame are made before the scope opens, since all of them may
  // allocate; process() and reset() may not.
  test_support::AllocationScope scope;
  runner.process(bins.data(), bins.size());
  runner.reset();
  EXPECT_EQ(scope.count(), 0u);
}

TEST(IdentityRunner, ZeroArenaSizesStillMakeABlock) {
  auto spec = identity_spec();
  // All three sizes add up to 0, yet the arena still gets a buffer of one, so the runner never
  // works with an empty block.
  spec.state_arena_size = spec.stack_arena_size = spec.heap_arena_size = 0;
  const auto model = load_model(spec);
  ModelRunner runner(*model->container);
  EXPECT_EQ(runner.arena().buffer.size, 1u);
}

using Frames = std::vector<std::vector<std::complex<float>>>;

// Takes the frames by value because process() overwrites its input. The caller's frames stay
// intact and can be fed to a second runner.
Frames run(ModelRunner& runner, Frames frames) {
  for (auto& frame : frames) runner.process(frame.data(), frame.size());
  return frames;
}

Frames test_frames(uint64_t count, uint64_t bins) {
  Frames frames;
  // The seed grows by 0.1 per frame, so successive frames differ and a stale or misplaced one
  // changes the result.
  for (uint64_t n = 0; n < count; ++n) frames.push_back(test_frame(bins, 0.1f * n));
  return frames;
}

TEST(NetworkRunner, ResetRunsLikeAFreshRunner) {
  const auto model = load_with_plain_weights(small_spec());
  const Frames frames = test_frames(6, 13);
  ModelRunner used(*model->container);
  // Four frames leave history in the runner before the reset. Any state that survived it would
  // make the six outputs below differ from the fresh runner's.
  run(used, test_frames(4, 13));
  used.reset();
  ModelRunner fresh(*model->container);
  EXPECT_EQ(run(used, frames), run(fresh, frames));
}

TEST(NetworkRunner, CountZeroShiftsAndRunsAsIfTheNewestFrameCameAgain) {
  const auto model = load_with_plain_weights(small_spec());
  const Frames frames = test_frames(3, 13);
  ModelRunner a(*model->container);
  ModelRunner b(*model->container);
  auto a0 = frames[0];
  a.process(a0.data(), a0.size());
  // A count of 0 comes with a null pointer, so the call may not touch the data. It still advances
  // the window, repeating the newest frame.
  a.process(nullptr, 0);
  // Runner b receives the first frame twice explicitly. Its third output must then equal what a
  // gives for frames[1] after the empty call.
  const Frames b_out = run(b, {frames[0], frames[0], frames[1]});
  auto a2 = frames[1];
  a.process(a2.data(), a2.size());
  EXPECT_EQ(a2, b_out[2]);
}

TEST(NetworkRunner, SmallerCountUpdatesOnlyTheFirstRows) {
  const auto model = load_with_plain_weights(small_spec());
  const Frames frames = test_frames(2, 13);
  const uint64_t count = 5;
  ModelRunner a(*model->container);
  ModelRunner b(*model->container);
  run(a, {frames[0]});
  run(b, {frames[0]});
  // b sees the rows beyond `count` keep the first frame's values.
  auto merged = frames[0];
  // Bins 0 to 4 come from the second frame and bins 5 to 12 stay from the first. This is the full
  // frame that b must see to match a call on a with only 5 bins.
  std::copy_n(frames[1].begin(), count, merged.begin());
  auto partial = frames[1];
  a.process(partial.data(), count);
  const Frames b_out = run(b, {merged});
  for (uint64_t k = 0; k < 13; ++k) {
    if (k < count) {
      EXPECT_EQ(partial[k], b_out[0][k]) << "bin " << k;
    } else {
      // Bins at or past the count are not written back, so they still hold the caller's input from
      // the second frame.
      EXPECT_EQ(partial[k], frames[1][k]) << "bin " << k << " must stay untouched";
    }
  }
}

TEST(NetworkRunner, MoreBinsThanTheModelHasStop) {
  const auto model = load_with_plain_weights(small_spec());
  ModelRunner runner(*model->container);
  // One bin more than the 13 of the model: indices 0 to 12 are valid, and the stop names 13, the
  // first one out of range.
  auto frame = test_frame(14, 0.0f);
  EXPECT_EQ(test_support::stop_message([&] { runner.process(frame.data(), frame.size()); }),
            "index out of bounds: the len is 13 but the index is 13");
}

TEST(NetworkRunner, ProcessAllocatesNothing) {
  const auto model = load_with_plain_weights(small_spec());
  ModelRunner runner(*model->container);
  Frames frames = test_frames(3, 13);
  test_support::AllocationScope scope;
  for (auto& frame : frames) runner.process(frame.data(), frame.size());
  runner.reset();
  // Runs once more after the reset, so an allocation put off until the first call on cleared state
  // would be counted too.
  runner.process(frames[0].data(), frames[0].size());
  EXPECT_EQ(scope.count(), 0u);
}

// The bins above df_bins come from the target column only, so a single non-zero frame followed
// by silence shows there exactly latency_hops calls later and nowhere else.
TEST(NetworkRunner, AFrameReachesTheHighBinsAfterTheLatency) {
  for (const NetworkSpec& spec :
       {small_spec(), model_writer::builtin_spec(BuiltinModel::CorvelS48khz)}) {
    SCOPED_TRACE(spec.name);
    const auto model = load_with_plain_weights(spec);
    ModelRunner runner(*model->container);
    const uint64_t f = spec.num_bins;
    const uint64_t d = spec.config.df_bins;
    for (uint32_t n = 0; n < 5; ++n) {
      // Only call 0 carries signal; later calls pass all-zero frames. Any non-zero high bin must
      // therefore be that first frame coming out.
      auto frame = n == 0 ? test_frame(f, 1.0f) : std::vector<std::complex<float>>(f);
      runner.process(frame.data(), f);
      bool any = false;
      for (uint64_t k = d; k < f; ++k) any = any || frame[k] != std::complex<float>{};
      // The equality works both ways: output is required at the latency and forbidden at every
      // other call. For the small spec with a latency of 1, call 1 must be non-zero and calls 0,
      // 2, 3 and 4 must be zero.
      EXPECT_EQ(any, n == spec.latency_hops) << "call " << n;
    }
  }
}

// Wraps the model in a type of its own so that the PrintTo below can show the model id in failure
// output.
struct PeakCase {
  BuiltinModel model;
};
void PrintTo(const PeakCase& c, std::ostream* os) { *os << model_writer::builtin_id(c.model); }

class ArenaPeaks : public testing::TestWithParam<PeakCase> {};

// The stored arena sizes hold exactly what one forward pass needs when every tensor is
// released where the network releases it; a later release shows up as a larger peak.
TEST_P(ArenaPeaks, OneForwardPassFitsTheStoredSizes) {
  const NetworkSpec spec = model_writer::builtin_spec(GetParam().model);
  const auto model = load_model(spec);  // zero weights: the peaks depend on shapes only
  ModelRunner runner(*model->container);
  std::vector<std::complex<float>> frame(spec.num_bins, {0.5f, -0.25f});
  // The second pass starts from arenas the first has already used, so memory the first failed to
  // release would raise the peak.
  for (int pass = 0; pass < 2; ++pass) runner.process(frame.data(), frame.size());
  const morvex::Arena& arena = runner.arena();
  std::printf("[ peaks ] %s: stack %llu of %llu, heap %llu of %llu, state %llu of %llu bytes\n",
              spec.name.c_str(), static_cast<unsigned long long>(arena.stack.peak()),
              static_cast<unsigned long long>(spec.stack_arena_size),
              static_cast<unsigned long long>(arena.heap.peak()),
              static_cast<unsigned long long>(spec.heap_arena_size),
              static_cast<unsigned long long>(arena.state.used()),
              static_cast<unsigned long long>(spec.state_arena_size));
  // Stack and heap peaks may stay below the stored sizes, but the state has to fill its size
  // exactly. State memory lives on between calls, while stack and heap must be back at 0 once a
  // pass is over.
  EXPECT_LE(arena.stack.peak(), spec.stack_arena_size);
  EXPECT_LE(arena.heap.peak(), spec.heap_arena_size);
  EXPECT_EQ(arena.state.used(), spec.state_arena_size);
  EXPECT_EQ(arena.stack.used(), 0u);
  EXPECT_EQ(arena.heap.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builtin, ArenaPeaks,
                         testing::Values(PeakCase{BuiltinModel::PellinL16khz},
                                         PeakCase{BuiltinModel::CorvelL48khz},
                                         PeakCase{BuiltinModel::CorvelS48khz}),
                         [](const auto& info) {
                           std::string name(model_writer::builtin_id(info.param.model));
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so the hyphens of the model id are replaced.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
