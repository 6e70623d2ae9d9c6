/*
 * Normalises each channel with one scale and one shift taken from stored statistics, so an element
 * costs a multiply and an add. forward sends contiguous input to forward_shuffled with factor 1
 * and walks other layouts through their strides, checking each read. The shuffled and in-place
 * variants prepare scales and shifts for up to 64 channels at a time, then pass the planes to the
 * loops kernels after bounds checks that cover the whole tensor. The layer keeps pointers to its
 * parameters, which must outlive it.
 */
#include "morvex/layers/batch_norm_2d.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/loops/loops.h"
#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

namespace {

// A one-dimensional tensor keeps its only axis in the last of the four slots, hence strides[3].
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

// Folds (x - mean) / sqrt(var + eps) * weight + bias into x * scale + shift. Ignoring eps, var
// 0.25, weight 2, mean 3 and bias 1 give scale 4 and shift -11, so x = 3 maps to 1, the bias. With
// a variance of 0, eps keeps the division finite.
void BatchNorm2d::channel_affine(uint64_t c, float& scale, float& shift) const {
  scale = (1.0f / std::sqrt(channel_value(*running_var, c) + eps)) * channel_value(*weight, c);
  shift = channel_value(*bias, c) - channel_value(*running_mean, c) * scale;
}

Tensor BatchNorm2d::forward(Arena& arena, Tensor x, bool apply_relu) const {
  check_index(3, x.ndim);
  if (x.is_contiguous()) return forward_shuffled(arena, std::move(x), 1, apply_relu);
  const auto [items, channels, height, width] = x.shape;
  Tensor y = arena.heap.alloc_tensor({items, channels, height, width});
  const uint64_t plane = height * width;
  // Skipping empty planes matters for more than speed: first + plane - 1 below would wrap around
  // at plane 0 and stop the call.
  for (uint64_t c = 0; c < channels && plane != 0; ++c) {
    float s = 0;
    float t = 0;
    channel_affine(c, s, t);
    for (uint64_t n = 0; n < items; ++n) {
      const uint64_t first = (n * channels + c) * plane;
      // One check covers the writes to this plane, whereas reads follow arbitrary strides and are
      // checked one by one.
      check_index(first + plane - 1, y.len);
      float* out = y.data + first;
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
  x.release();
  return y;
}

bool BatchNorm2d::plain_arrays(uint64_t channels) const {
  bool arrays = true;
  for (const Tensor* t : {weight, bias, running_mean, running_var}) {
    // One strided or short tensor is enough to send all four statistics down the
    // element-by-element path.
    arrays = arrays && t->strides[3] == 1 && channels <= t->len;
  }
  return arrays;
}

// Statistics stored as plain arrays are worked out a block at a time in vectors; others element
// by element, through their strides and bounds checks.
void BatchNorm2d::block_affine(uint64_t first, uint64_t count, bool arrays, float* scale,
                               float* shift) const {
  if (arrays) {
    loops::norm_params(scale, shift, weight->data + first, bias->data + first,
                       running_mean->data + first, running_var->data + first, eps, count);
    return;
  }
  for (uint64_t i = 0; i < count; ++i) channel_affine(first + i, scale[i], shift[i]);
}

// Scale and shift of a block of channels first, then the planes: the divisions and square
// roots of neighbouring channels overlap instead of each waiting in front of its plane.
constexpr uint64_t kBlock = 64;

Tensor BatchNorm2d::forward_shuffled(Arena& arena, Tensor x, uint64_t r, bool apply_relu) const {
  check_index(3, x.ndim);
  check(x.is_contiguous(), "batch norm with a shuffle needs a contiguous input");
  // A factor above kBlock would make block 0 below, and the channel loop would never advance.
  check(r != 0 && r <= kBlock, "pixel shuffle factor outside 1..64");
  const auto [items, channels, height, width] = x.shape;
  const uint64_t out_channels = channels / r;
  // Catches a remainder lost in the division: 10 channels with r = 4 give 2 output channels, and 2
  // x 4 is not 10.
  check(out_channels * r == channels, "pixel shuffle factor does not divide the channels");
  Tensor y = arena.heap.alloc_tensor({items, out_channels, height, width * r});
  // An item is channels x plane elements of x and of y alike; a group, r of which make the
  // item, is out_channels x plane.
  const uint64_t plane = height * width;
  const uint64_t group = out_channels * plane;
  const uint64_t item = channels * plane;
  // Guards the subtraction, which would wrap for an empty tensor. x and y hold equally many
  // elements, so the same last index bounds both.
  if (item != 0 && items != 0) {
    check_index(items * item - 1, x.len);
    check_index(items * item - 1, y.len);
  }
  const bool arrays = plain_arrays(channels);
  std::array<float, kBlock> scale{};
  std::array<float, kBlock> shift{};
  // Each output channel needs r scale and shift pairs, so the arrays hold 64 / r output channels:
  // 32 for r = 2, and 21 for r = 3, using 63 entries.
  const uint64_t block = kBlock / r;
  for (uint64_t c0 = 0; c0 < out_channels && plane != 0; c0 += block) {
    const uint64_t count = std::min(block, out_channels - c0);
    for (uint64_t s = 0; s < r; ++s) {
      // Input channels that interleave into one output channel lie out_channels apart. With r = 2,
      // out_channels = 48 and c0 = 32, count is 16 and s = 1 reads channels 80 to 95 into entries
      // 16 to 31.
      block_affine(s * out_channels + c0, count, arrays, scale.data() + s * count,
                   shift.data() + s * count);
    }
    for (uint64_t n = 0; n < items; ++n) {
      // An output channel is r times as long as an input plane, so the offsets differ: with plane
      // 10, c0 = 32 and r = 2, writing starts at 640 and reading at 320 within the item. group
      // tells the kernel how far apart the r source planes are.
      loops::affine_shuffled(y.data + n * item + c0 * plane * r, x.data + n * item + c0 * plane,
                             group, count, r, plane, scale.data(), shift.data(), apply_relu);
    }
  }
  x.release();
  return y;
}

void BatchNorm2d::forward_in_place(Tensor& x, bool apply_relu) const {
  check_index(3, x.ndim);
  check(x.is_contiguous(), "batch norm in place needs a contiguous input");
  const auto [items, channels, height, width] = x.shape;
  const uint64_t plane = height * width;
  const uint64_t item = channels * plane;
  // Input and output are the same memory, so this single check bounds both reads and writes.
  if (item != 0 && items != 0) check_index(items * item - 1, x.len);
  const bool arrays = plain_arrays(channels);
  std::array<float, kBlock> scale{};
  std::array<float, kBlock> shift{};
  for (uint64_t c0 = 0; c0 < channels && plane != 0; c0 += kBlock) {
    // The last block may be short: 100 channels run as 64 and then 36.
    const uint64_t count = std::min(kBlock, channels - c0);
    block_affine(c0, count, arrays, scale.data(), shift.data());
    for (uint64_t n = 0; n < items; ++n) {
      loops::affine_planes(x.data + n * item + c0 * plane, count, plane, scale.data(),
                           shift.data(), apply_relu);
    }
  }
}

}  // namespace morvex
