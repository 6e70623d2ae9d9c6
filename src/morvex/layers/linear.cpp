/*
 * Multiplies the last axis of a tensor by a weight matrix and adds an optional bias, with either
 * one matrix for the whole axis or one per column block. Both forward calls view the leading axes
 * as one row count, allocate the result from the heap arena, fill it, then restore the leading
 * axes around the new last width. The grouped form runs each block through the single-matrix
 * product on slices, or sends a lone row through one batched matrix-vector call. Weights and
 * biases stay pointers into the parameter records, which must outlive the layers.
 */
#include "morvex/layers/linear.h"

#include <algorithm>
#include <string>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/gemm/gemm.h"
#include "morvex/tensor/ops/loops/loops.h"

namespace morvex {

Linear::Linear(const LinearParams& params, uint64_t input_size_, uint64_t output_size_)
    : weight(&params.weight), input_size(input_size_), output_size(output_size_) {
  check_param_dims(params.weight, {input_size, output_size}, "Linear weight");
  if (params.bias) {
    check_param_dims(*params.bias, {output_size}, "Linear bias");
    bias = &*params.bias;
  }
}

void Linear::forward_into(const Tensor& x, Tensor& out) const {
  // Prechecked::B vouches for the weight, which holds only for an object built from parameters; a
  // default-constructed one has a null weight and must not get here.
  checked_matmul(x, *weight, out, Prechecked::B);
  add_bias(out);
}

void Linear::add_bias(Tensor& out) const {
  if (bias == nullptr) return;
  // The multiply has checked every [rows, output_size] offset of out, and the bias holds
  // output_size elements (checked at construction), so the adds stay inside it.
  const uint64_t rows = out.dims()[0];
  // The row step can exceed the width when out is a column block: a block 4 wide inside a 12-wide
  // output has rs = 12 and cs = 1, so its row 2 starts 24 floats after its first element.
  const int64_t rs = out.dim_strides()[0];
  const int64_t cs = out.dim_strides()[1];
  const uint64_t n = std::min({bias->len, bias->element_count(), out.dims()[1]});
  for (uint64_t i = 0; i < rows; ++i) {
    float* row = out.data + static_cast<int64_t>(i) * rs;
    if (cs == 1) {
      add_bias_row(row, n);
      continue;
    }
    for (uint64_t j = 0; j < n; ++j) row[static_cast<int64_t>(j) * cs] += bias->data[j];
  }
}

void Linear::add_bias_row(float* row, uint64_t width) const {
  if (bias == nullptr) return;
  loops::add(row, bias->data, std::min({bias->len, bias->element_count(), width}));
}

Tensor Linear::forward(Arena& arena, Tensor x) const {
  const uint64_t r = x.ndim;
  // This comes before the read of dims()[r - 1], whose index would wrap around for rank 0.
  if (r < 2) stop("Linear needs an input of rank 2 or more, got rank " + std::to_string(r));
  // The multiply reads as many weight rows as x has columns.
  const uint64_t columns = x.dims()[r - 1];
  if (columns != input_size) {
    stop("Linear expects " + std::to_string(input_size) + " input features, got " +
         std::to_string(columns));
  }
  // The output keeps x's leading dimensions.
  std::array<uint64_t, 4> out_dims{};
  std::copy(x.dims().begin(), x.dims().end(), out_dims.begin());
  out_dims[r - 1] = output_size;
  Tensor copy;
  Tensor work;
  uint64_t rows = x.dims()[0];
  if (r >= 3) {
    // Multiplies in the axes between the first and the last: [2, 5, 3, input_size] becomes 30
    // rows.
    for (uint64_t k = 1; k + 1 < r; ++k) rows *= x.dims()[k];
    // Merging axes needs elements without gaps, so a strided x is first copied to the stack arena.
    // Rank 2 skips this because the multiply follows strides itself.
    if (x.is_contiguous()) {
      work = std::move(x);
    } else {
      copy = x.to_contiguous(arena.stack);
      work = std::move(copy);
    }
    set_contiguous_dims(work, {rows, input_size});
  } else {
    work = std::move(x);
  }
  Tensor out = arena.heap.alloc_tensor({rows, output_size});
  forward_into(work, out);
  if (r >= 3) set_contiguous_dims(out, std::span<const uint64_t>(out_dims.data(), r));
  work.release();
  x.release();
  return out;
}

namespace {

// Whether a group's weight is a whole contiguous [input_size, output_size] matrix with values,
// which the batched products read through raw pointers.
bool whole_weight(const Linear& linear) {
  // forward_batched takes w.data with a fixed row step and no views, so a strided weight, or one
  // whose len is short of its shape, must fail here and leave the layer on the per-group path.
  const Tensor& w = *linear.weight;
  return w.data != nullptr && w.ndim == 2 && w.is_contiguous() &&
         w.dims()[0] == linear.input_size && w.dims()[1] == linear.output_size &&
         w.element_count() <= w.len;
}

}  // namespace

GroupedLinear::GroupedLinear(const GroupedLinearConfig& config, const GroupedLinearParams& params)
    : groups(config.groups) {
  const uint64_t group_in = checked_div(config.input_size, config.groups);
  const uint64_t group_out = config.output_size / config.groups;
  for (uint64_t g = 0; g < std::min<uint64_t>(config.groups, MAX_LINEAR_GROUPS); ++g) {
    const auto& slot = params.linears[g];
    check(slot.has_value(), "Item should exist");
    linears[g] = Linear(*slot, group_in, group_out);
  }
  group_input_size = group_in;
  // One row through all groups runs as one batch of matrix-vector products where the groups
  // share a shape that sgemm multiplies as such.
  batched = groups >= 2 && groups <= MAX_LINEAR_GROUPS && group_in >= 2 && group_out >= 2;
  // The flag is also the loop condition, so the first group that doesn't fit ends the scan with
  // batched false.
  for (uint64_t g = 0; batched && g < groups; ++g) {
    batched = linears[g].input_size == group_in && linears[g].output_size == group_out &&
              whole_weight(linears[g]);
  }
}

Tensor GroupedLinear::forward(Arena& arena, Tensor x) const {
  const uint64_t r = x.ndim;
  if (r != 2 && r != 3) stop(std::to_string(r) + "-dimensional inputs are not supported");
  // Each group multiplies its column block of x straight into its column block of the
  // output: no per-group copies and no join.
  Tensor copy;
  if (!x.is_contiguous()) copy = x.to_contiguous(arena.stack);
  // flat only borrows, so x keeps its own dims for out_dims below, and whichever tensor owns the
  // storage must stay unreleased until the product is done.
  Tensor flat = copy.is_absent() ? x.borrow() : copy.borrow();
  const uint64_t rows = r == 3 ? flat.dims()[0] * flat.dims()[1] : flat.dims()[0];
  const uint64_t width = flat.dims()[r - 1];
  set_contiguous_dims(flat, {rows, width});
  uint64_t out_width = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    check_index(g, MAX_LINEAR_GROUPS);
    out_width += linears[g].output_size;
  }
  std::array<uint64_t, 4> out_dims{};
  std::copy(x.dims().begin(), x.dims().end(), out_dims.begin());
  out_dims[r - 1] = out_width;
  Tensor y = arena.heap.alloc_tensor({rows, out_width});
  // The batched path forms raw pointers up to groups * group_input_size, so a narrower row goes to
  // forward_each, which compares each slice's width with its layer.
  if (batched && rows == 1 && width >= groups * group_input_size) {
    forward_batched(flat, y);
  } else {
    forward_each(flat, y);
  }
  // Must follow the product, since both paths address y as [rows, out_width].
  set_contiguous_dims(y, std::span<const uint64_t>(out_dims.data(), r));
  copy.release();
  x.release();
  return y;
}

void GroupedLinear::forward_each(const Tensor& flat, Tensor& y) const {
  uint64_t out_start = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    const Linear& linear = linears[g];
    const auto lo = static_cast<int64_t>(g * group_input_size);
    const auto hi = static_cast<int64_t>((g + 1) * group_input_size);
    // With group_input_size 4, group 1 reads columns 4 to 7 of every row.
    const Tensor in = flat.slice({{0, SLICE_END}, {lo, hi}});
    if (in.dims()[1] != linear.input_size) {
      stop("Linear expects " + std::to_string(linear.input_size) + " input features, got " +
           std::to_string(in.dims()[1]));
    }
    const auto start = static_cast<int64_t>(out_start);
    // Advanced before the slice so that it serves as the exclusive end: with outputs 2 wide, group
    // 2 writes columns 4 and 5.
    out_start += linear.output_size;
    Tensor out = y.slice({{0, SLICE_END}, {start, static_cast<int64_t>(out_start)}});
    linear.forward_into(in, out);
  }
}

void GroupedLinear::forward_batched(const Tensor& flat, Tensor& y) const {
  const uint64_t in = group_input_size;
  const uint64_t out = linears[0].output_size;
  // flat holds the one row contiguously (set_contiguous_dims checked its len), y the output row.
  check(flat.is_contiguous() && groups * in <= flat.len, "grouped linear input row out of range");
  check(y.is_contiguous() && groups * out <= y.len, "grouped linear output row out of range");
  std::array<const float*, MAX_LINEAR_GROUPS> a{};
  std::array<const float*, MAX_LINEAR_GROUPS> xs{};
  std::array<float*, MAX_LINEAR_GROUPS> ys{};
  for (uint64_t g = 0; g < groups; ++g) {
    a[g] = linears[g].weight->data;
    xs[g] = flat.data + g * in;
    ys[g] = y.data + g * out;
  }
  // Weight rows run over inputs, so output j sums xs[i] * a[i * out + j], and consecutive inputs
  // lie out floats apart.
  const auto stride = static_cast<std::ptrdiff_t>(out);
  gemm::sgemv_batch({groups, out, in, a.data(), stride, xs.data(), 1, ys.data(), 1});
  for (uint64_t g = 0; g < groups; ++g) linears[g].add_bias_row(ys[g], out);
}

}  // namespace morvex
