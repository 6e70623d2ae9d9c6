/*
 * Runs a network over a sliding window of spectrum frames, or passes frames through unchanged for
 * the Identity kind. The constructor sets up the arenas, then the network, then a zeroed window
 * sized from the network's configuration. Each process() call ages the window by one column,
 * stores the new bins, runs the forward pass and copies the result over the caller's bins. The
 * window and the network's hidden states carry over between calls, until reset() zeroes both.
 */
#include "model_runner/model_runner.h"

#include <algorithm>
#include <string>

#include "morvex/custom_layers/deep_filter_net.h"
#include "morvex/error/error.h"
#include "morvex/tensor/ops/loops/loops.h"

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
  // A value outside the listed kinds also ends up here and is treated as Identity.
  return RunnerKind::Identity;
}

}  // namespace

ModelRunner::ModelRunner(const velxmodel::ModelContainer& model) : model_(model) {
  const velxmodel::ModelNetwork& definition = model.definition;
  arena_ = std::make_unique<morvex::Arena>(definition.state_arena_size, definition.stack_arena_size,
                                           definition.heap_arena_size);
  kind_ = kind_of(definition.network);
  // Identity leaves network_ and window_ null and both lengths 0, which process() and reset()
  // allow for.
  if (kind_ == RunnerKind::Identity) return;

  morvex::check(definition.body != nullptr, "network definition carries no body");
  const morvex::DeepFilterNetConfig config = definition.body->config;
  network_ = std::make_unique<morvex::DeepFilterNet>(config, *definition.body);
  df_order_ = config.df_order;

  // 2 x num_bins x df_order floats; the byte size must fit 64 bits.
  uint64_t len = 0;
  uint64_t bytes = 0;
  // Each product is checked before the next uses it. For example, 481 bins and order 5 give 4810
  // floats, or 19240 bytes.
  const bool overflow =
      __builtin_mul_overflow(uint64_t{2} * definition.num_bins, df_order_, &len) ||
      __builtin_mul_overflow(len, uint64_t{sizeof(float)}, &bytes);
  morvex::check(!overflow, "frame window size overflows");
  window_ = std::make_unique<float[]>(len);  // value-initialised: zeros
  window_len_ = len;
}

ModelRunner::~ModelRunner() { release_state(); }

// The hidden states are released before the network that lists them, and the arenas go last
// because the tensors point into them.
void ModelRunner::release_state() {
  if (network_) {
    for (morvex::Tensor* state : network_->hidden_states()) state->release();
    network_.reset();
  }
  window_.reset();
  window_len_ = 0;
  arena_.reset();
}

std::string_view ModelRunner::model_id() const { return model_.name; }

void ModelRunner::process(std::complex<float>* bins, uint64_t count) {
  if (kind_ == RunnerKind::Identity) return;
  const uint64_t t = df_order_;
  const uint64_t f = model_.definition.num_bins;
  // A frame longer than the window stops before the window changes.
  if (count > f) morvex::check_index(count - 1, f);

  // Shift every row one column older in one move of the whole window; that carries each
  // row's first element into the newest column of the row before. The rows of the frame's
  // bins take new values there below; the others take back their own previous newest value.
  float* w = window_.get();
  // With order 3, rows [a b c] and [d e f] lie end to end, so the shift turns the first into [b c
  // d]. The stray d must be replaced: by the new bin, or, for a row beyond count, by c from the
  // column before, giving [b c c]. With order 1 there is no older column to shift into and t - 2
  // would wrap around.
  if (t > 1 && f != 0) {
    morvex::loops::shift_down(w, 2 * f * t);
    for (uint64_t k = count; k < f; ++k) {
      for (const uint64_t row : {k, f + k}) w[row * t + t - 1] = w[row * t + t - 2];
    }
  }
  const uint64_t plane = f * t;
  for (uint64_t k = 0; k < count; ++k) {
    w[k * t + t - 1] = bins[k].real();
    w[plane + k * t + t - 1] = bins[k].imag();
  }

  const morvex::Tensor window = morvex::Tensor::borrowed(w, window_len_, {1, 2, f, t});
  morvex::Tensor out = network_->forward(*arena_, window);
  const int64_t s1 = out.strides[1];
  const int64_t s2 = out.strides[2];
  // Strides locate the values, so the output need not be packed like the window: s1 steps from the
  // real to the imaginary plane and s2 from bin to bin.
  for (uint64_t k = 0; k < count; ++k) {
    const int64_t offset = static_cast<int64_t>(k) * s2;
    const float re = out.data[morvex::checked_offset(offset, out.len)];
    const float im = out.data[morvex::checked_offset(s1 + offset, out.len)];
    bins[k] = {re, im};
  }
  out.release();
}

void ModelRunner::reset() {
  // For Identity this is an empty range, so nothing is written.
  std::fill(window_.get(), window_.get() + window_len_, 0.0f);
  if (!network_) return;
  for (morvex::Tensor* state : network_->hidden_states()) {
    if (!state->is_absent()) std::fill(state->data, state->data + state->len, 0.0f);
  }
}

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
