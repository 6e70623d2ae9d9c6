#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string_view>

namespace model_runner {

// The frame-by-frame engine that the processor drives: one spectrum frame in, the enhanced
// frame back in place. The processor holds it as one owned object and never sees the network.
class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;

  // The model name from the container header; valid as long as the engine.
  virtual std::string_view model_id() const = 0;
  // Enhances `count` complex bins (at most num_bins) in place. The result lags the input by
  // latency_hops calls.
  virtual void process(std::complex<float>* bins, uint64_t count) = 0;
  // Returns the frame window and the recurrent state to zero without releasing anything.
  virtual void reset() = 0;
  // The model's native sample rate in Hz.
  virtual uint32_t sample_rate() const = 0;
  // Complex bins per frame.
  virtual uint32_t num_bins() const = 0;
  // Frames between a bin entering process and its enhanced value leaving it.
  virtual uint32_t latency_hops() const = 0;
  virtual std::optional<float> default_enhancement_level() const = 0;
  virtual std::optional<float> second_stage_mix() const = 0;
};

}  // namespace model_runner
