#pragma once

#include <cstdint>

#include "morvex/arena/arena.h"
#include "morvex/custom_layers/conv2d_norm_act.h"
#include "morvex/custom_layers/squeezed_gru.h"
#include "morvex/layers/linear.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Turns the embedding and the encoder's first DF-path output into the deep-filter taps: for each
// of the df_bins lowest bins, df_order complex coefficients.
struct DfDecoder {
  Conv2dNormAct df_skip_conv;
  SqueezedGru coef_gru;
  GroupedLinear coef_linear;
  uint64_t df_bins = 0;
  uint64_t coef_channels = 0;  // 2 x df_order: (re, im) of each tap, interleaved
  Activation df_activation = Activation::Tanh;

  // emb [B, T, H] and c0 [B, C, T, D] (both consumed) -> Heap [B, T, D, 2 x df_order].
  Tensor forward(Arena& arena, Tensor emb, Tensor c0);
};

}  // namespace morvex
