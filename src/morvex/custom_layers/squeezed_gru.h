#pragma once

#include <cstdint>
#include <optional>

#include "morvex/arena/arena.h"
#include "morvex/layers/gru.h"
#include "morvex/layers/linear.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

struct SqueezedGruConfig {
  std::optional<uint64_t> output_size;  // width of linear_out; none: no output projection
  uint64_t num_layers = 1;              // 1 or 2
  uint64_t linear_groups = 1;           // group count of both projections
  bool batch_first = true;              // a 3-D input is [B, T, features], else [T, B, features]
  bool linear_relu = true;              // ReLU after each projection
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

// Grouped projection into the hidden width, one or two GRU layers over time, and an optional
// grouped projection out. Streaming: the hidden state lives in the StateArena from the first
// call on and carries every layer's state from one call to the next.
class SqueezedGru {
 public:
  std::optional<GroupedLinear> linear_out;
  Tensor hidden_state;  // absent until the first forward; then [layers, B, H] or [layers, H]
  Gru gru;
  GroupedLinear linear_in;
  bool linear_relu = false;

  // Borrows the tensors of params for the layer's whole life.
  SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params);

  // Consumes input [B, T, input_size] (batch-first) or [T, input_size]; returns a new Heap
  // tensor [B, T, width] or [T, width], width = output_size with linear_out, else H.
  Tensor forward(Arena& arena, Tensor input);

  // Zeros a present hidden state, keeping its memory: the next call starts like the first.
  void reset_hidden_state();
};

}  // namespace morvex
