#pragma once

#include <cstdint>
#include <optional>

#include "morvex/arena/arena.h"
#include "morvex/layers/batch_norm_2d.h"
#include "morvex/layers/conv2d/conv2d.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/ops/pad.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

struct Conv2dNormActConfig {
  Pair2 kernel_size{1, 1};  // (time kt, frequency kf)
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t lookahead = 0;  // frames of time padding placed after the input instead of before
  uint64_t freq_stride = 1;
  uint64_t dilation = 1;  // along frequency
  Activation activation = Activation::ReLU;
  bool freq_padding = false;  // give the main convolution its own frequency padding
  bool time_padding = false;  // allow the block's time padding
  bool separable = false;     // group the main convolution, then a pointwise one
};

// Optional time padding, the main convolution, an optional pointwise convolution, an optional
// batch norm and an activation. Tensors are [N, channels, time, frequency].
class Conv2dNormAct {
 public:
  std::optional<PadSpec> padding;
  Conv2d conv;
  std::optional<Conv2d> pointwise;
  std::optional<BatchNorm2d> batch_norm;
  Activation activation = Activation::ReLU;

  // Keeps references to the record's tensors.
  Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dNormActParams& params);

  // Consumes x (contiguous rank 4; rank 3 without batch norm); returns a new Heap tensor
  // [N, out_channels, out_t, out_f].
  Tensor forward(Arena& arena, Tensor x) const;
};

}  // namespace morvex
