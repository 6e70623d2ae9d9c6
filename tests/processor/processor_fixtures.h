#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_runner/inference_engine.h"
#include "model_fixtures.h"
#include "processor/enhancement_processor.h"
#include "velora/core.h"

namespace processor_test {

// What a stand-in engine reports and counts.
struct EngineConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t num_bins = 481;
  std::uint32_t latency_hops = 2;
  std::optional<float> default_enhancement_level;
  std::optional<float> second_stage_mix;
};

struct EngineCounts {
  std::uint64_t process = 0;
  std::uint64_t reset = 0;
};

// Passes the bins through unchanged (as an identity model does) and counts its calls.
class CountingEngine final : public model_runner::InferenceEngine {
 public:
  CountingEngine(EngineConfig config, EngineCounts* counts) : config_(config), counts_(counts) {}
  std::string_view model_id() const override { return "counting"; }
  void process(std::complex<float>*, std::uint64_t) override { ++counts_->process; }
  void reset() override { ++counts_->reset; }
  std::uint32_t sample_rate() const override { return config_.sample_rate; }
  std::uint32_t num_bins() const override { return config_.num_bins; }
  std::uint32_t latency_hops() const override { return config_.latency_hops; }
  std::optional<float> default_enhancement_level() const override {
    return config_.default_enhancement_level;
  }
  std::optional<float> second_stage_mix() const override { return config_.second_stage_mix; }

 private:
  EngineConfig config_;
  EngineCounts* counts_;
};

// A processor over a counting engine; `counts` must outlive it.
inline std::unique_ptr<processor::EnhancementProcessor> make_processor(EngineConfig config,
                                                                       EngineCounts* counts) {
  return std::make_unique<processor::EnhancementProcessor>(
      processor::Shared<processor::ModelData>{}, std::make_unique<CountingEngine>(config, counts));
}

// A processor made through the C interface; null on failure.
inline EnhancementProcessor* create_processor(const ModelHandle* model) {
  EnhancementProcessor* processor = nullptr;
  return processor_create(&processor, model) == ResultCode_Success ? processor : nullptr;
}

// Deterministic test audio: a sum of two sines per channel with a per-channel phase, the
// channels distinct, all within ±0.5.
inline std::vector<float> test_signal(std::uint64_t frames, std::uint16_t channels,
                                      std::uint32_t sample_rate, std::uint64_t seed = 0) {
  std::vector<float> out(frames * channels);
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double t = static_cast<double>(f + seed) / sample_rate;
      out[f * channels + c] =
          static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * (440.0 + 110.0 * c) * t + c) +
                             0.2 * std::sin(2 * 3.14159265358979 * 1250.0 * t));
    }
  }
  return out;
}

// A processor made through the core API from an identity model named `ModelName`.
template <const char* ModelName>
class IdentityProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = create_model(identity_container(ModelName));
    ASSERT_NE(model_, nullptr);
    processor_ = create_processor(model_);
    ASSERT_NE(processor_, nullptr);
  }
  void TearDown() override { processor_destroy(processor_); }

  ModelHandle* model_ = nullptr;
  EnhancementProcessor* processor_ = nullptr;
};

}  // namespace processor_test
