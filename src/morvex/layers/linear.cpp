#include "morvex/layers/linear.h"

#include <algorithm>
#include <string>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/concat.h"

namespace morvex {

Linear::Linear(const LinearParams& params, uint64_t input_size_, uint64_t output_size_)
    : weight(&params.weight), input_size(input_size_), output_size(output_size_) {
  check_param_dims(params.weight, {input_size, output_size}, "Linear weight");
  if (params.bias) {
    check_param_dims(*params.bias, {output_size}, "Linear bias");
    bias = &*params.bias;
  }
}

Tensor Linear::forward(Arena& arena, Tensor x) const {
  const uint64_t r = x.ndim;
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
    for (uint64_t k = 1; k + 1 < r; ++k) rows *= x.dims()[k];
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
  checked_matmul(work, *weight, out);
  if (bias != nullptr) {
    const uint64_t h = bias->element_count();
    check(h != 0, "chunk size must be non-zero");
    const uint64_t n = std::min(bias->len, h);
    for (uint64_t start = 0; start + h <= out.len; start += h) {
      for (uint64_t i = 0; i < n; ++i) out.data[start + i] += bias->data[i];
    }
  }
  if (r >= 3) set_contiguous_dims(out, std::span<const uint64_t>(out_dims.data(), r));
  work.release();
  x.release();
  return out;
}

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
}

Tensor GroupedLinear::forward(Arena& arena, Tensor x) const {
  if (x.ndim != 2 && x.ndim != 3) {
    stop(std::to_string(x.ndim) + "-dimensional inputs are not supported");
  }
  std::array<Tensor, MAX_LINEAR_GROUPS> outputs;
  std::array<const Tensor*, MAX_LINEAR_GROUPS> parts{};
  for (uint64_t g = 0; g < groups; ++g) {
    check_index(g, MAX_LINEAR_GROUPS);
    const auto lo = static_cast<int64_t>(g * group_input_size);
    const auto hi = static_cast<int64_t>((g + 1) * group_input_size);
    Tensor view = x.ndim == 2 ? x.slice({{0, SLICE_END}, {lo, hi}})
                              : x.slice({{0, SLICE_END}, {0, SLICE_END}, {lo, hi}});
    outputs[g] = linears[g].forward(arena, std::move(view));
    parts[g] = &outputs[g];
  }
  Tensor y = concat(std::span<const Tensor* const>(parts.data(), groups), arena.heap);
  for (uint64_t g = 0; g < groups; ++g) outputs[g].release();
  x.release();
  return y;
}

}  // namespace morvex
