#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "model_runner/inference_engine.h"
#include "morvex/arena/arena.h"
#include "velxmodel/deserialization/model_container.h"

namespace morvex {
class DeepFilterNet;
}

namespace model_runner {

// Which network a runner carries, after the definition's variant (1 -> Network1, 2 -> Network2,
// 0 -> Identity). The two network kinds are built and run identically.
enum class RunnerKind : uint64_t { Network1 = 0, Network2 = 1, Identity = 2 };

// Runs one model for one stream: the network, the window of the last df_order spectrum frames
// and the arenas that every forward pass works in. Borrows the container, which must outlive
// it. Not copyable or movable: the network's tensors point into the runner's arenas.
class ModelRunner final : public InferenceEngine {
 public:
  // Allocates the arena block first, then builds the network (Identity builds none). Stops
  // when the block cannot be had or the network cannot be built from the definition.
  explicit ModelRunner(const velxmodel::ModelContainer& model);
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;
  ~ModelRunner() override;

  std::string_view model_id() const override;
  // Shifts the window one frame older, writes the bins into its newest column, runs the network
  // and writes the target frame back over the first `count` bins. Identity returns at once.
  // Stops when count exceeds num_bins; nothing is allocated on the heap.
  void process(std::complex<float>* bins, uint64_t count) override;
  void reset() override;
  uint32_t sample_rate() const override;
  uint32_t num_bins() const override;
  uint32_t latency_hops() const override;
  std::optional<float> default_enhancement_level() const override;
  std::optional<float> second_stage_mix() const override;

  RunnerKind kind() const { return kind_; }
  // The working memory, for measuring the peaks a forward pass reaches.
  const morvex::Arena& arena() const { return *arena_; }

 private:
  void release_state();

  const velxmodel::ModelContainer& model_;
  RunnerKind kind_ = RunnerKind::Identity;
  std::unique_ptr<morvex::Arena> arena_;
  std::unique_ptr<morvex::DeepFilterNet> network_;
  // 2 x num_bins x df_order floats: plane 0 real, plane 1 imaginary, each num_bins rows of
  // df_order columns, column df_order - 1 the newest frame. Empty for Identity.
  std::unique_ptr<float[]> window_;
  uint64_t window_len_ = 0;
  uint64_t df_order_ = 0;
};

}  // namespace model_runner
