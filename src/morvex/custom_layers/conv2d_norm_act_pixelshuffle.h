#pragma once

#include <cstdint>
#include <optional>

#include "morvex/arena/arena.h"
#include "morvex/layers/batch_norm_2d.h"
#include "morvex/layers/conv2d/conv2d.h"
#include "morvex/tensor/ops/pad.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Padding, the main convolution, an optional pointwise convolution, a batch norm, ReLU, then
// a pixel shuffle that turns r x C channels into C channels with r times as many frequency
// columns: y[n, c, t, f r + k] = z[n, k C + c, t, f].
class Conv2dNormActPixelShuffle {
 public:
  PadSpec padding;
  Conv2d conv;
  std::optional<Conv2d> pointwise;
  BatchNorm2d batch_norm;
  uint64_t pixel_shuffle_factor = 0;  // r
  uint64_t out_channels = 0;          // C, after the shuffle

  // Stops unless the last convolution yields the batch norm's channels and those are r x C.
  Conv2dNormActPixelShuffle(PadSpec padding, Conv2d conv, std::optional<Conv2d> pointwise,
                            BatchNorm2d batch_norm, uint64_t pixel_shuffle_factor,
                            uint64_t out_channels);

  // Consumes x (contiguous rank 4); returns a new contiguous Heap tensor
  // [N, C, out_t, r x out_f].
  Tensor forward(Arena& arena, Tensor x) const;
};

}  // namespace morvex
