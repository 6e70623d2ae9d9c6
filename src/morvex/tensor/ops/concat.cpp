/*
 * Joins tensors along one axis: the output's dimensions are worked out first, a tensor of that
 * size is taken from the arena, and the inputs' runs are then copied into it in turn. The output
 * is filled front to back, so one running position serves all inputs.
 */
#include "morvex/tensor/ops/concat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace morvex {

Dims concat_shape(std::span<const Tensor* const> inputs, uint64_t axis) {
  check(!inputs.empty(), "concat needs at least one input");
  uint64_t total = 0;
  for (const Tensor* t : inputs) {
    if (axis >= t->ndim) {
      stop("concat axis " + std::to_string(axis) + " is out of range for rank " +
           std::to_string(t->ndim));
    }
    total += t->dims()[axis];
  }
  const auto first = inputs[0]->dims();
  std::array<uint64_t, 4> dims{};
  std::copy(first.begin(), first.end(), dims.begin());
  dims[axis] = total;
  return Dims(std::span<const uint64_t>(dims.data(), first.size()));
}

void concat_copy(std::span<const Tensor* const> inputs, uint64_t axis, Tensor& out) {
  const auto out_dims = out.dims();
  check_index(axis, out_dims.size());
  // Joining [2, 3] and [2, 5] along axis 1 gives outer 2 and inner 1: runs of 3 and 5 elements
  // land at 0 and 3, then at 8 and 11.
  uint64_t outer = 1;
  for (uint64_t k = 0; k < axis; ++k) outer *= out_dims[k];
  uint64_t inner = 1;
  for (uint64_t k = axis + 1; k < out_dims.size(); ++k) inner *= out_dims[k];

  uint64_t written = 0;
  for (uint64_t u = 0; u < outer; ++u) {
    for (const Tensor* t : inputs) {
      check_index(axis, t->ndim);
      const uint64_t run = t->dims()[axis] * inner;
      // An empty run has to be skipped here, because run - 1 below would wrap around.
      if (run == 0) continue;
      const uint64_t start = u * run;
      // The last index of a run is its highest, so one check covers the whole copy.
      check_index(start + run - 1, t->len);
      check_index(written + run - 1, out.len);
      std::memcpy(out.data + written, t->data + start, run * sizeof(float));
      written += run;
    }
  }
}

Tensor concat(std::span<const Tensor* const> inputs, HeapArena& arena) {
  check(!inputs.empty(), "concat needs at least one input");
  // At rank 0 the subtraction below would wrap around.
  check(inputs[0]->ndim > 0, "concat needs inputs of rank 1 or more");
  const uint64_t axis = inputs[0]->ndim - 1;
  Tensor out = arena.alloc_tensor(concat_shape(inputs, axis));
  concat_copy(inputs, axis, out);
  return out;
}

Tensor concat(std::span<const Tensor* const> inputs, uint64_t axis, StackArena& arena) {
  Tensor out = arena.alloc_tensor(concat_shape(inputs, axis));
  concat_copy(inputs, axis, out);
  return out;
}

}  // namespace morvex
