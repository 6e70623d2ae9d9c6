#include "morvex/layers/gru.h"

#include <string>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/loops/loops.h"
#include "morvex/tensor/ops/vmath/vmath.h"

namespace morvex {

namespace {

// Adds bias (read through its stride) to every row of the contiguous [B, 3H] gate sums.
void add_bias_rows(Tensor& gates, const Tensor& bias, uint64_t rows, uint64_t width) {
  if (rows == 0 || width == 0) return;
  const int64_t stride = bias.dim_strides()[bias.ndim - 1];
  checked_offset(static_cast<int64_t>(width - 1) * stride, bias.len);
  check_index(rows * width - 1, gates.len);
  for (uint64_t b = 0; b < rows; ++b) {
    float* row = gates.data + b * width;
    if (stride == 1) {
      loops::add(row, bias.data, width);
      continue;
    }
    for (uint64_t i = 0; i < width; ++i) row[i] += bias.data[static_cast<int64_t>(i) * stride];
  }
}

}  // namespace

GruLayer::GruLayer(const GruLayerParams& params)
    : weight_ih(&params.weight_ih),
      weight_hh(&params.weight_hh),
      bias_ih(params.bias_ih ? &*params.bias_ih : nullptr),
      bias_hh(params.bias_hh ? &*params.bias_hh : nullptr) {}

void GruLayer::check_shapes(uint64_t hidden) {
  check_param_dims(*weight_ih, {hidden, 3 * hidden}, "GRU weight_ih");
  check_param_dims(*weight_hh, {hidden, 3 * hidden}, "GRU weight_hh");
  if (bias_ih != nullptr) check_param_dims(*bias_ih, {3 * hidden}, "GRU bias_ih");
  if (bias_hh != nullptr) check_param_dims(*bias_hh, {3 * hidden}, "GRU bias_hh");
  shapes_checked = true;
}

void Gru::cell(uint64_t hidden, Arena& arena, Tensor& h, const Tensor& x, const GruLayer& layer) {
  check(x.ndim == 2, "GRU step input must be a matrix");
  const uint64_t rows = x.dims()[0];
  const uint64_t width = 3 * hidden;
  // Row b of h is read at b x H.
  check(h.ndim == 2 && h.is_contiguous() && h.dims()[0] == rows && h.dims()[1] == hidden,
        "GRU state rows must be contiguous and H wide");
  const Prechecked weights = layer.shapes_checked ? Prechecked::B : Prechecked::None;
  Tensor gi = arena.stack.alloc_tensor({rows, width});
  checked_matmul(x, *layer.weight_ih, gi, weights);
  Tensor gh = arena.stack.alloc_tensor({rows, width});
  checked_matmul(h, *layer.weight_hh, gh, weights);
  if (layer.bias_ih != nullptr && layer.bias_hh != nullptr) {
    add_bias_rows(gi, *layer.bias_ih, rows, width);
    add_bias_rows(gh, *layer.bias_hh, rows, width);
  }
  if (rows != 0 && hidden != 0) {
    check_index((rows - 1) * hidden + hidden - 1, h.len);
    check_index(rows * width - 1, gi.len);
  }
  // The gates replace their input sums in gi, a row at a time, so that each activation runs
  // over a whole row: r and z (adjacent) through one sigmoid, then n through tanh.
  for (uint64_t b = 0; b < rows; ++b) {
    float* rz = gi.data + b * width;
    float* n = rz + 2 * hidden;
    const float* hi = gh.data + b * width;
    float* state = h.data + b * hidden;
    loops::add(rz, hi, 2 * hidden);
    vmath::sigmoid(rz, rz, 2 * hidden);
    loops::add_products(n, rz, hi + 2 * hidden, hidden);
    vmath::tanh(n, n, hidden);
    loops::blend(state, rz + hidden, n, hidden);
  }
  gh.release();
  gi.release();
}

}  // namespace morvex
