#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "morvex/arena/arena.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// (height, width): time, then frequency in this network.
using Pair2 = std::array<uint64_t, 2>;

// The computation path of a convolution.
enum class ConvKind : uint8_t {
  Ordinary = 0,   // groups = 1: one column matrix and one multiply
  Grouped = 1,    // one column matrix and multiply per group
  Depthwise = 2,  // groups = in channels: direct per-channel loops
};

// Ordinary for groups 1; Depthwise when groups = in_channels and out_channels divides by it;
// Grouped otherwise.
ConvKind conv_kind(uint64_t in_channels, uint64_t out_channels, uint64_t groups);

// Output positions along one axis: (in + 2 pad - dil (k - 1) - 1) / stride + 1. Stops for a
// zero stride and for a kernel that reaches past the padded input.
uint64_t conv_output_size(uint64_t in, uint64_t pad, uint64_t dil, uint64_t k, uint64_t stride);

// 2-D convolution over [C, H, W] items. Refers to the model's tensors; owns only a transposed
// copy of the weight, shared by copies of the layer.
struct Conv2d {
  // [out_channels, (C / groups) x kh x kw], checked whole by make, so the multiply does not
  // walk it again.
  const Tensor* weight = nullptr;
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t groups = 1;
  Pair2 padding{0, 0};
  Pair2 dilation{1, 1};
  Pair2 stride{1, 1};
  Pair2 kernel_size{1, 1};
  const Tensor* bias = nullptr;  // [out_channels] or none
  ConvKind kind = ConvKind::Ordinary;
  // The weight of each group transposed, [groups, (C / groups) x kh x kw, out_channels / groups]
  // contiguous, 64-byte aligned, for the multiplies of the Ordinary and Grouped kinds: their
  // vectors can then run along the output channels. Made by make from the weight's values at
  // that time; none for Depthwise or a weight without values.
  std::shared_ptr<const float[]> weight_columns;

  // A convolution over params with its kind by conv_kind. Stops (naming `what`) unless the
  // weight is [out_channels, (in_channels / groups) x kh x kw] and a bias [out_channels].
  static Conv2d make(const Conv2dParams& params, uint64_t in_channels, uint64_t out_channels,
                     uint64_t groups, Pair2 kernel_size, Pair2 stride, Pair2 padding,
                     Pair2 dilation, std::string_view what);

  // Consumes x, contiguous [C, H, W] or [N, C, H, W]; returns a new contiguous Heap tensor
  // [out_channels, out_h, out_w] or [N, out_channels, out_h, out_w].
  Tensor forward(Arena& arena, Tensor x) const;
  // One item x [C, H, W] (consumed) into result, contiguous [out_channels, out_h out_w]: a
  // whole output or one item's plane of it.
  void forward_core(Arena& arena, Tensor x, uint64_t out_h, uint64_t out_w, Tensor& result) const;
};

// Column matrix of x [C, H, W] (contiguous, consumed): a Stack tensor [C kh kw, out_h out_w]
// with col[(c kh + i) kw + j, y out_w + x] = padded x [c, y sh + i dh, x sw + j dw].
Tensor im2col(StackArena& arena, Tensor x, Pair2 kernel_size, Pair2 stride, Pair2 padding,
              Pair2 dilation, uint64_t out_h, uint64_t out_w);

}  // namespace morvex
