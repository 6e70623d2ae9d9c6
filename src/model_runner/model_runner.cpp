#include "model_runner/model_runner.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "morvex/error/error.h"

namespace model_runner {

namespace {

RunnerKind kind_of(velxmodel::NetworkKind network) {
  switch (network) {
    case velxmodel::NetworkKind::Network1:
      return RunnerKind::Network1;
    case velxmodel::NetworkKind::Network2:
      return RunnerKind::Network2;
    case velxmodel::NetworkKind::Identity:
      break;
  }
  return RunnerKind::Identity;
}

}  // namespace

ModelRunner::ModelRunner(const velxmodel::ModelContainer& model) : model_(model) {
  const velxmodel::ModelNetwork& definition = model.definition;
  arena_ = std::make_unique<morvex::Arena>(definition.state_arena_size, definition.stack_arena_size,
                                           definition.heap_arena_size);
  kind_ = kind_of(definition.network);
  if (kind_ == RunnerKind::Identity) return;

  morvex::stop("ModelRunner: network models cannot run yet");
}

ModelRunner::~ModelRunner() { release_state(); }

void ModelRunner::release_state() {
  window_.reset();
  window_len_ = 0;
  arena_.reset();
}

std::string_view ModelRunner::model_id() const { return model_.name; }

// Only Identity runners can be made so far: the bins pass through unchanged.
void ModelRunner::process(std::complex<float>* /*bins*/, uint64_t /*count*/) {}

void ModelRunner::reset() { std::fill(window_.get(), window_.get() + window_len_, 0.0f); }

uint32_t ModelRunner::sample_rate() const { return model_.definition.sample_rate; }
uint32_t ModelRunner::num_bins() const { return model_.definition.num_bins; }
uint32_t ModelRunner::latency_hops() const { return model_.definition.latency_hops; }
std::optional<float> ModelRunner::default_enhancement_level() const {
  return model_.definition.default_enhancement_level;
}
std::optional<float> ModelRunner::second_stage_mix() const {
  return model_.definition.second_stage_mix;
}

}  // namespace model_runner
