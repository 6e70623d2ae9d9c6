#include "morvex/layers/batch_norm_2d.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/loops/loops.h"
#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

namespace {

float channel_value(const Tensor& t, uint64_t c) {
  const int64_t stride = t.strides[3];
  return t.data[checked_offset(static_cast<int64_t>(c) * stride, t.len)];
}

}  // namespace

BatchNorm2d::BatchNorm2d(const BatchNorm2dParams& params, uint64_t num_features_)
    : weight(&params.weight),
      bias(&params.bias),
      running_mean(&params.running_mean),
      running_var(&params.running_var),
      num_features(num_features_) {
  check_param_dims(params.weight, {num_features}, "BatchNorm2d weight");
  check_param_dims(params.bias, {num_features}, "BatchNorm2d bias");
  check_param_dims(params.running_mean, {num_features}, "BatchNorm2d running_mean");
  check_param_dims(params.running_var, {num_features}, "BatchNorm2d running_var");
}

Tensor BatchNorm2d::forward(Arena& arena, Tensor x, bool apply_relu) const {
  check_index(3, x.ndim);
  const auto [items, channels, height, width] = x.shape;
  Tensor y = arena.heap.alloc_tensor({items, channels, height, width});
  const uint64_t plane = height * width;
  const bool contiguous = x.is_contiguous();
  // Scale and shift of a block of channels first, then the planes: the divisions and square
  // roots of neighbouring channels overlap instead of each waiting in front of its plane.
  constexpr uint64_t kBlock = 64;
  std::array<float, kBlock> scale{};
  std::array<float, kBlock> shift{};
  for (uint64_t c0 = 0; c0 < channels; c0 += kBlock) {
    const uint64_t count = std::min(kBlock, channels - c0);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t c = c0 + i;
      const float s = (1.0f / std::sqrt(channel_value(*running_var, c) + eps)) *
                      channel_value(*weight, c);
      scale[i] = s;
      shift[i] = channel_value(*bias, c) - channel_value(*running_mean, c) * s;
    }
    for (uint64_t n = 0; n < items; ++n) {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t c = c0 + i;
        const float s = scale[i];
        const float t = shift[i];
        const uint64_t first = (n * channels + c) * plane;
        if (plane == 0) continue;
        check_index(first + plane - 1, y.len);
        float* out = y.data + first;
        if (contiguous) {
          check_index(first + plane - 1, x.len);
          loops::affine(out, x.data + first, plane, s, t, apply_relu);
          continue;
        }
        const int64_t base = static_cast<int64_t>(n) * x.strides[0] + static_cast<int64_t>(c) * x.strides[1];
        for (uint64_t r = 0; r < height; ++r) {
          for (uint64_t q = 0; q < width; ++q) {
            const int64_t src = base + static_cast<int64_t>(r) * x.strides[2] +
                                static_cast<int64_t>(q) * x.strides[3];
            const float v = x.data[checked_offset(src, x.len)] * s + t;
            out[r * width + q] = apply_relu ? relu(v) : v;
          }
        }
      }
    }
  }
  x.release();
  return y;
}

}  // namespace morvex
