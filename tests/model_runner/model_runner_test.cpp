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

namespace {

using model_fixture::load_model;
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
  runner.reset();
  runner.process(bins.data(), bins.size());
  EXPECT_EQ(bins, input);
}

TEST(IdentityRunner, ProcessAllocatesNothing) {
  const auto model = load_model(identity_spec());
  ModelRunner runner(*model->container);
  auto bins = test_frame(161, 0.0f);
  test_support::AllocationScope scope;
  runner.process(bins.data(), bins.size());
  runner.reset();
  EXPECT_EQ(scope.count(), 0u);
}

TEST(IdentityRunner, ZeroArenaSizesStillMakeABlock) {
  auto spec = identity_spec();
  spec.state_arena_size = spec.stack_arena_size = spec.heap_arena_size = 0;
  const auto model = load_model(spec);
  ModelRunner runner(*model->container);
  EXPECT_EQ(runner.arena().buffer.size, 1u);
}

}  // namespace
