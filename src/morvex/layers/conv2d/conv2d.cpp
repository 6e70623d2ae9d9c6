#include "morvex/layers/conv2d/conv2d.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/gemm/gemm.h"
#include "morvex/tensor/ops/loops/loops.h"
#include "morvex/tensor/ops/pad.h"

namespace morvex {

namespace {

// Whether p is (a, b), element by element: GCC compiles the arrays' == into a call of memcmp,
// a measurable share of a hop's bookkeeping.
bool equals(Pair2 p, uint64_t a, uint64_t b) { return p[0] == a && p[1] == b; }

// Taps of one output channel, read through the weight's strides.
template <uint64_t N>
std::array<float, N> kernel_taps(const Tensor& weight, uint64_t o) {
  const auto s = weight.dim_strides();
  std::array<float, N> w{};
  for (uint64_t t = 0; t < N; ++t) {
    w[t] = weight.data[checked_offset(static_cast<int64_t>(o) * s[0] +
                                          static_cast<int64_t>(t) * s[1],
                                      weight.len)];
  }
  return w;
}

// Checks that plane `index` of `size` elements lies within a tensor of `len` elements.
void check_plane(uint64_t index, uint64_t size, uint64_t len) {
  if (size != 0) check_index(index * size + size - 1, len);
}

struct DepthwiseShape {
  uint64_t channels, height, width, multiplier, out_h, out_w;
};

// Element of `t` at `offset`, bounds-checked unless the caller has checked its whole walk.
template <bool Checked>
float element(const Tensor& t, int64_t offset) {
  if constexpr (Checked) return t.data[checked_offset(offset, t.len)];
  return t.data[offset];
}

// Depthwise 1 x 1, unit dilation, no padding: y = w[o] x[c, y sh, x sw], x through its strides.
template <bool Checked>
void depthwise_1x1_loops(const Conv2d& conv, const Tensor& x, Tensor& result,
                         const DepthwiseShape& d, const Strides4& steps) {
  const int64_t ws = conv.weight->dim_strides()[0];
  const uint64_t positions = d.out_h * d.out_w;
  for (uint64_t c = 0; c < d.channels; ++c) {
    for (uint64_t k = 0; k < d.multiplier; ++k) {
      const uint64_t o = c * d.multiplier + k;
      const float w = element<Checked>(*conv.weight, static_cast<int64_t>(o) * ws);
      check_plane(o, positions, result.len);
      float* out = result.data + o * positions;
      for (uint64_t y = 0; y < d.out_h; ++y) {
        const int64_t row = static_cast<int64_t>(c) * steps[1] + static_cast<int64_t>(y) * steps[2];
        for (uint64_t q = 0; q < d.out_w; ++q) {
          out[y * d.out_w + q] = w * element<Checked>(x, row + static_cast<int64_t>(q) * steps[3]);
        }
      }
    }
  }
}

void depthwise_1x1(const Conv2d& conv, const Tensor& x, Tensor& result, const DepthwiseShape& d) {
  // Unit stride over contiguous planes and weights: each output plane is its input plane
  // scaled, in one kernel call for all of them.
  const uint64_t out_channels = d.channels * d.multiplier;
  const uint64_t positions = d.out_h * d.out_w;
  if (equals(conv.stride, 1, 1) && x.is_contiguous() && conv.weight->is_contiguous() &&
      out_channels != 0 && positions != 0) {
    check_index(d.channels * positions - 1, x.len);
    check_index(out_channels * positions - 1, result.len);
    check_index(out_channels - 1, conv.weight->len);
    loops::scale_planes(result.data, x.data, out_channels, d.multiplier, positions,
                        conv.weight->data);
    return;
  }
  // Offsets of the input walk (channel, output row, output column), and of the weights.
  const auto xs = x.dim_strides();
  Strides4 steps{0, xs[0], 0, 0};
  const bool fits = !__builtin_mul_overflow(static_cast<int64_t>(conv.stride[0]), xs[1], &steps[2]) &&
                    !__builtin_mul_overflow(static_cast<int64_t>(conv.stride[1]), xs[2], &steps[3]);
  const bool within =
      fits && walk_within({1, d.channels, d.out_h, d.out_w}, steps, x.len) &&
      walk_within({1, 1, 1, d.channels * d.multiplier},
                  {0, 0, 0, conv.weight->dim_strides()[0]}, conv.weight->len);
  if (within) {
    depthwise_1x1_loops<false>(conv, x, result, d, steps);
  } else {
    depthwise_1x1_loops<true>(conv, x, result, d, steps);
  }
}

// Depthwise KH x 3 (KH 1 or 3), unit dilation, padding applied by bounds tests: each output
// adds its taps to 0 row by row, left to right, skipping those in the padding. The first kernel
// row inside the input sets an output row and the others add to it, a whole row per call.
template <uint64_t KH>
void depthwise_direct(const Conv2d& conv, const Tensor& x, Tensor& result, const DepthwiseShape& d) {
  const uint64_t plane = d.height * d.width;
  const uint64_t positions = d.out_h * d.out_w;
  const auto [sh, sw] = conv.stride;
  const auto pad_h = static_cast<int64_t>(conv.padding[0]);
  const auto H = static_cast<int64_t>(d.height);
  for (uint64_t c = 0; c < d.channels; ++c) {
    check_plane(c, plane, x.len);
    const float* in = x.data + c * plane;
    for (uint64_t k = 0; k < d.multiplier; ++k) {
      const uint64_t o = c * d.multiplier + k;
      const std::array<float, KH * 3> w = kernel_taps<KH * 3>(*conv.weight, o);
      check_plane(o, positions, result.len);
      float* out = result.data + o * positions;
      for (uint64_t y = 0; y < d.out_h; ++y) {
        float* row_out = out + y * d.out_w;
        bool add = false;
        for (uint64_t i = 0; i < KH; ++i) {
          const int64_t r = static_cast<int64_t>(y * sh + i) - pad_h;
          if (r < 0 || r >= H) continue;
          loops::row_taps3(row_out, in + r * static_cast<int64_t>(d.width), d.out_w, d.width, sw,
                           conv.padding[1], &w[i * 3], add);
          add = true;
        }
        if (!add) std::fill(row_out, row_out + d.out_w, 0.0f);
      }
    }
  }
}

// depthwise_direct without padding or stride down the rows, where every kernel row lies inside
// the input: the whole plane in one kernel call, which finds the row edges once rather than in
// a call per row. Returns false, having done nothing, for other shapes and layouts.
template <uint64_t KH>
bool depthwise_plane(const Conv2d& conv, const Tensor& x, Tensor& result, const DepthwiseShape& d) {
  if (conv.stride[0] != 1 || conv.padding[0] != 0 || d.height < KH ||
      !conv.weight->is_contiguous() || !x.is_contiguous()) {
    return false;
  }
  check_equal(d.channels * d.height * d.width, x.len);
  const uint64_t out_channels = d.channels * d.multiplier;
  const uint64_t outputs = out_channels * d.out_h * d.out_w;
  if (outputs != 0) check_index(outputs - 1, result.len);
  if (out_channels != 0) check_index(out_channels * KH * 3 - 1, conv.weight->len);
  const loops::PlaneShape shape{d.channels, d.multiplier, d.height, KH, d.width, d.out_w,
                                conv.stride[1], conv.padding[1]};
  loops::plane_taps3(result.data, x.data, shape, conv.weight->data);
  return true;
}

// Any other depthwise kernel: one column matrix per input channel.
void depthwise_general(const Conv2d& conv, StackArena& arena, const Tensor& x, Tensor& result,
                       const DepthwiseShape& d) {
  const uint64_t taps = conv.kernel_size[0] * conv.kernel_size[1];
  const uint64_t positions = d.out_h * d.out_w;
  const auto ws = conv.weight->dim_strides();
  for (uint64_t c = 0; c < d.channels; ++c) {
    const auto ci = static_cast<int64_t>(c);
    Tensor col = im2col(arena, x.slice({{ci, ci + 1}, {0, SLICE_END}, {0, SLICE_END}}),
                        conv.kernel_size, conv.stride, conv.padding, conv.dilation, d.out_h,
                        d.out_w);
    check_plane(taps == 0 ? 0 : taps - 1, positions, col.len);
    for (uint64_t k = 0; k < d.multiplier; ++k) {
      const uint64_t o = c * d.multiplier + k;
      check_plane(o, positions, result.len);
      for (uint64_t p = 0; p < positions; ++p) {
        float acc = 0.0f;
        for (uint64_t t = 0; t < taps; ++t) {
          const int64_t wo = static_cast<int64_t>(o) * ws[0] + static_cast<int64_t>(t) * ws[1];
          acc += conv.weight->data[checked_offset(wo, conv.weight->len)] * col.data[t * positions + p];
        }
        result.data[o * positions + p] = acc;
      }
    }
    col.release();
  }
}

// The column matrix of part [C, H, W] (not consumed): for a 1 x 1 kernel with unit dilation it
// would be a block copy of part, so part's own elements, read in place; otherwise im2col's.
Tensor columns(StackArena& arena, const Tensor& part, const Conv2d& conv, uint64_t out_h,
               uint64_t out_w) {
  if (equals(conv.kernel_size, 1, 1) && equals(conv.dilation, 1, 1)) {
    const uint64_t positions = out_h * out_w;
    check_equal(part.shape[1] * positions, part.len);
    return Tensor::borrowed(part.data, part.len, {part.shape[1], positions});
  }
  return im2col(arena, part.borrow(), conv.kernel_size, conv.stride, conv.padding, conv.dilation,
                out_h, out_w);
}

// Each group's rows of `weight` [groups rows, cols] transposed into one 64-byte-aligned block:
// group g's [cols, rows] after those of the groups before it. None when it would be empty or
// while the weight has no values (a layout whose weights are not bound yet).
std::shared_ptr<const float[]> transposed_groups(const Tensor& weight, uint64_t groups,
                                                 uint64_t rows, uint64_t cols) {
  const uint64_t count = groups * rows * cols;
  if (count == 0 || weight.data == nullptr) return nullptr;
  static constexpr std::align_val_t kAlign{64};
  auto* block = static_cast<float*>(::operator new[](count * sizeof(float), kAlign));
  std::shared_ptr<const float[]> owner(
      block, [](const float* p) { ::operator delete[](const_cast<float*>(p), kAlign); });
  const auto s = weight.dim_strides();
  for (uint64_t g = 0; g < groups; ++g) {
    for (uint64_t c = 0; c < cols; ++c) {
      for (uint64_t o = 0; o < rows; ++o) {
        const int64_t at = static_cast<int64_t>(g * rows + o) * s[0] + static_cast<int64_t>(c) * s[1];
        block[(g * cols + c) * rows + o] = weight.data[checked_offset(at, weight.len)];
      }
    }
  }
  return owner;
}

// Whether t is a contiguous matrix whose elements all lie within its len.
bool whole_matrix(const Tensor& t) {
  return t.ndim == 2 && t.is_contiguous() && t.element_count() <= t.len;
}

// out = w col through the kernel that runs its vectors along w's columns, held transposed at
// w_columns. False, having done nothing, where that kernel declines or the operands are not
// [m, k] x [k, n] into [m, n], the last two whole contiguous matrices: matmul then multiplies,
// or names what is wrong.
bool multiply_by_columns(const Tensor& w, const float* w_columns, const Tensor& col, Tensor& out) {
  if (w_columns == nullptr || w.ndim != 2 || !whole_matrix(col) || !whole_matrix(out)) return false;
  const uint64_t m = w.shape[2];
  const uint64_t k = w.shape[3];
  const uint64_t n = col.shape[3];
  if (col.shape[2] != k || out.shape[2] != m || out.shape[3] != n) return false;
  const auto ws = w.dim_strides();
  const auto row = static_cast<std::ptrdiff_t>(n);
  return gemm::sgemm_by_columns({m, n, k, {w.data, ws[0], ws[1]}, {col.data, row, 1}, {out.data, row, 1}},
                                w_columns);
}

}  // namespace

ConvKind conv_kind(uint64_t in_channels, uint64_t out_channels, uint64_t groups) {
  if (groups == 1) return ConvKind::Ordinary;
  if (groups == in_channels && groups != 0 && out_channels % groups == 0) return ConvKind::Depthwise;
  return ConvKind::Grouped;
}

uint64_t conv_output_size(uint64_t in, uint64_t pad, uint64_t dil, uint64_t k, uint64_t stride) {
  check(stride != 0, "attempt to divide by zero");
  const uint64_t padded = in + 2 * pad;
  if (k != 0 && dil * (k - 1) + 1 > padded) {
    stop("Conv2d kernel reach " + std::to_string(dil * (k - 1) + 1) + " exceeds the padded input size " + std::to_string(padded));
  }
  return (padded - dil * (k - 1) - 1) / stride + 1;
}

Conv2d Conv2d::make(const Conv2dParams& params, uint64_t in_channels, uint64_t out_channels,
                    uint64_t groups, Pair2 kernel_size, Pair2 stride, Pair2 padding,
                    Pair2 dilation, std::string_view what) {
  const uint64_t columns = checked_div(in_channels, groups) * kernel_size[0] * kernel_size[1];
  check_param_dims(params.weight, {out_channels, columns}, std::string(what) + " weight");
  if (params.bias) check_param_dims(*params.bias, {out_channels}, std::string(what) + " bias");
  Conv2d conv;
  conv.weight = &params.weight;
  conv.in_channels = in_channels;
  conv.out_channels = out_channels;
  conv.groups = groups;
  conv.padding = padding;
  conv.dilation = dilation;
  conv.stride = stride;
  conv.kernel_size = kernel_size;
  conv.bias = params.bias ? &*params.bias : nullptr;
  conv.kind = conv_kind(in_channels, out_channels, groups);
  if (conv.kind != ConvKind::Depthwise) {
    conv.weight_columns = transposed_groups(params.weight, groups, out_channels / groups, columns);
  }
  return conv;
}

Tensor Conv2d::forward(Arena& arena, Tensor x) const {
  if (x.ndim != 3 && x.ndim != 4) stop("Conv2D only works for 3D and 4D inputs");
  const uint64_t out_h = conv_output_size(x.shape[2], padding[0], dilation[0], kernel_size[0], stride[0]);
  const uint64_t out_w = conv_output_size(x.shape[3], padding[1], dilation[1], kernel_size[1], stride[1]);
  if (x.ndim == 3) {
    Tensor result = arena.heap.alloc_tensor({out_channels, out_h * out_w});
    forward_core(arena, std::move(x), out_h, out_w, result);
    set_contiguous_dims(result, {out_channels, out_h, out_w});
    return result;
  }

  const uint64_t items = x.shape[0];
  const uint64_t channels = x.shape[1];
  const uint64_t item_size = out_channels * out_h * out_w;
  Tensor y = arena.heap.alloc_tensor({items, out_channels, out_h, out_w});
  for (uint64_t n = 0; n < items; ++n) {
    const auto ni = static_cast<int64_t>(n);
    const Tensor view =
        x.slice({{ni, ni + 1}, {0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}});
    Tensor item = Tensor::borrowed(view.data, view.len, {channels, x.shape[2], x.shape[3]});
    check_plane(n, item_size, y.len);
    Tensor plane = Tensor::borrowed(y.data + n * item_size, item_size,
                                    {out_channels, out_h * out_w});
    forward_core(arena, std::move(item), out_h, out_w, plane);
  }
  x.release();
  return y;
}

void Conv2d::forward_core(Arena& arena, Tensor x, uint64_t out_h, uint64_t out_w,
                          Tensor& result) const {
  check(x.ndim == 3, "Conv2d item must have 3 dimensions");
  const uint64_t positions = out_h * out_w;
  const uint64_t channels = x.shape[1];
  check(result.is_contiguous() && result.ndim == 2 && result.shape[2] == out_channels &&
            result.shape[3] == positions,
        "Conv2d result must be contiguous [out_channels, positions]");
  switch (kind) {
    case ConvKind::Ordinary: {
      Tensor col = columns(arena.stack, x, *this, out_h, out_w);
      if (!multiply_by_columns(*weight, weight_columns.get(), col, result)) {
        checked_matmul(*weight, col, result, Prechecked::A);
      }
      col.release();
      x.release();
      break;
    }
    case ConvKind::Grouped: {
      const uint64_t group_channels = checked_div(channels, groups);
      const uint64_t group_out = out_channels / groups;
      for (uint64_t g = 0; g < groups; ++g) {
        const auto c0 = static_cast<int64_t>(g * group_channels);
        const auto c1 = static_cast<int64_t>((g + 1) * group_channels);
        Tensor col = columns(arena.stack, x.slice({{c0, c1}, {0, SLICE_END}, {0, SLICE_END}}),
                             *this, out_h, out_w);
        const auto o0 = static_cast<int64_t>(g * group_out);
        const auto o1 = static_cast<int64_t>((g + 1) * group_out);
        const Tensor wg = weight->slice({{o0, o1}, {0, SLICE_END}});
        Tensor rows = result.slice({{o0, o1}, {0, SLICE_END}});
        const float* wg_columns =
            weight_columns ? weight_columns.get() + g * group_out * wg.shape[3] : nullptr;
        if (!multiply_by_columns(wg, wg_columns, col, rows)) checked_matmul(wg, col, rows);
        col.release();
      }
      x.release();
      break;
    }
    case ConvKind::Depthwise: {
      const DepthwiseShape d{channels, x.shape[2], x.shape[3], checked_div(out_channels, channels),
                             out_h, out_w};
      const bool unit_dilation = equals(dilation, 1, 1);
      if (equals(kernel_size, 1, 1) && unit_dilation && equals(padding, 0, 0)) {
        depthwise_1x1(*this, x, result, d);
      } else if (equals(kernel_size, 1, 3) && unit_dilation) {
        if (!depthwise_plane<1>(*this, x, result, d)) depthwise_direct<1>(*this, x, result, d);
      } else if (equals(kernel_size, 3, 3) && unit_dilation) {
        if (!depthwise_plane<3>(*this, x, result, d)) depthwise_direct<3>(*this, x, result, d);
      } else {
        depthwise_general(*this, arena.stack, x, result, d);
      }
      x.release();
      break;
    }
  }
  if (bias != nullptr && out_channels != 0 && positions != 0) {
    const uint64_t n = std::min(out_channels, bias->len);
    check_plane(n == 0 ? 0 : n - 1, positions, result.len);
    for (uint64_t c = 0; c < n; ++c) {
      const float b = bias->data[c];
      float* out = result.data + c * positions;
      for (uint64_t p = 0; p < positions; ++p) out[p] += b;
    }
  }
}

Tensor im2col(StackArena& arena, Tensor x, Pair2 kernel_size, Pair2 stride, Pair2 padding,
              Pair2 dilation, uint64_t out_h, uint64_t out_w) {
  check(x.ndim == 3, "im2col input must have 3 dimensions");
  const uint64_t channels = x.shape[1];
  const uint64_t positions = out_h * out_w;
  const auto [kh, kw] = kernel_size;
  const bool unit_dilation = equals(dilation, 1, 1);
  if (kh == 1 && kw == 1 && unit_dilation) {
    // One block copy: right only for stride 1 and no padding, where the lengths agree.
    Tensor col = arena.alloc_matrix(channels, positions);
    check_equal(col.len, x.len);
    if (col.len != 0) std::memcpy(col.data, x.data, col.len * sizeof(float));
    x.release();
    return col;
  }
  Tensor padded;
  if (padding[0] != 0 || padding[1] != 0) {
    padded = pad(x, PadSpec{padding[1], padding[1], padding[0], padding[0]}, arena);
  }
  const Tensor& xp = padded.is_absent() ? x : padded;
  const uint64_t rows_in = xp.shape[2];
  const uint64_t width_in = xp.shape[3];
  Tensor col = arena.alloc_matrix(channels * kh * kw, positions);
  const auto [sh, sw] = stride;
  const auto [dh, dw] = dilation;
  // Every index below grows with every loop counter, so checking the last source and
  // destination index bounds them all.
  if (channels != 0 && kh != 0 && kw != 0 && positions != 0) {
    check_index(((channels - 1) * rows_in + (out_h - 1) * sh + (kh - 1) * dh) * width_in +
                    (out_w - 1) * sw + (kw - 1) * dw,
                xp.len);
    check_index(channels * kh * kw * positions - 1, col.len);
  }
  // Rows of col are filled one after the other, so writes are sequential; the values do not
  // depend on the order. This also serves the 1 x 3 kernel, whose rows 3c + j take the
  // consecutive columns x sw + j of padded row y sh.
  float* dst = col.data;
  for (uint64_t c = 0; c < channels; ++c) {
    for (uint64_t i = 0; i < kh; ++i) {
      for (uint64_t j = 0; j < kw; ++j) {
        for (uint64_t y = 0; y < out_h; ++y) {
          const float* src = xp.data + (c * rows_in + y * sh + i * dh) * width_in + j * dw;
          if (sw == 1) {
            // A block copy, which the strided loop below is not turned into.
            std::memcpy(dst, src, out_w * sizeof(float));
            dst += out_w;
            continue;
          }
          for (uint64_t q = 0; q < out_w; ++q) *dst++ = src[q * sw];
        }
      }
    }
  }
  padded.release();
  x.release();
  return col;
}

}  // namespace morvex
