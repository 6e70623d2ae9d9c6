#include "morvex/custom_layers/erb_features.h"

#include <cmath>
#include <string>

#include "morvex/layers/shape_check.h"

namespace morvex {

Tensor ErbFeatures::forward(Arena& arena, const Tensor& window) const {
  const auto dims = window.dims();
  check_index(3, dims.size());  // four dimensions: [B, 2, F, Tw]
  const uint64_t f = dims[2];
  const uint64_t tw = dims[3];
  const int64_t plane = window.strides[1];
  const int64_t row = window.strides[2];
  const int64_t col = window.strides[3];

  // Time-major power: element t * F + f = re^2 + im^2 of bin f in column t. One walk over
  // both planes bounds every read below; the writes stay inside the [Tw, F] tensor.
  if (!walk_within({1, 2, tw, f}, {0, plane, col, row}, window.len)) {
    stop("ERB features read outside their window of " + std::to_string(window.len) +
         " elements");
  }
  Tensor power = arena.stack.alloc_tensor({tw, f});
  const float* re_plane = window.data;
  const float* im_plane = window.data + plane;
  for (uint64_t t = 0; t < tw; ++t) {
    float* out = power.data + t * f;
    for (uint64_t k = 0; k < f; ++k) {
      const int64_t at = static_cast<int64_t>(k) * row + static_cast<int64_t>(t) * col;
      const float re = re_plane[at];
      const float im = im_plane[at];
      const float im2 = im * im;
      const float re2 = re * re;
      out[k] = im2 + re2;
    }
  }

  const uint64_t e = erb_filterbank->shape[3];  // [F, E]
  Tensor features = arena.heap.alloc_tensor({tw, e});
  checked_matmul(power, *erb_filterbank, features);
  if (log_features) {
    // 10 log10(x) in dB, divided by 40 to bring speech levels near unit range.
    for (uint64_t i = 0; i < features.len; ++i) {
      features.data[i] = std::log10(features.data[i] + 1e-10f) * 10.0f / 40.0f;
    }
  }
  features.unsqueeze();
  features.unsqueeze();
  power.release();
  return features;
}

}  // namespace morvex
