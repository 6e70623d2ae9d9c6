#include "morvex/tensor/ops/pad.h"

#include <cstring>

namespace morvex {

namespace {

void zero(Tensor& t, uint64_t start, uint64_t count) {
  if (count == 0) return;
  check_index(start + count - 1, t.len);
  std::memset(t.data + start, 0, count * sizeof(float));
}

void copy_row(Tensor& out, uint64_t dst, const Tensor& in, uint64_t src, uint64_t count) {
  if (count == 0) return;
  check_index(src + count - 1, in.len);
  check_index(dst + count - 1, out.len);
  std::memcpy(out.data + dst, in.data + src, count * sizeof(float));
}

}  // namespace

Tensor pad(const Tensor& t, const PadSpec& spec, StackArena& arena) {
  Shape4 slots = t.shape;
  slots[3] += spec.left + spec.right;
  slots[2] += spec.top + spec.bottom;
  Tensor out = arena.alloc_tensor(shape_tail(slots, t.ndim));

  const uint64_t planes = t.shape[0] * t.shape[1];
  const uint64_t rows = t.shape[2];
  const uint64_t width = t.shape[3];
  const uint64_t out_rows = slots[2];
  const uint64_t out_width = slots[3];
  const bool vertical = spec.top != 0 || spec.bottom != 0;
  // With vertical padding whole zero rows surround the input, so one fill comes first;
  // otherwise every output row is written once: left zeros, the input row, right zeros.
  if (vertical) zero(out, 0, out.len);
  for (uint64_t p = 0; p < planes; ++p) {
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t src = (p * rows + r) * width;
      const uint64_t dst = (p * out_rows + r + spec.top) * out_width;
      if (!vertical) zero(out, dst, spec.left);
      copy_row(out, dst + spec.left, t, src, width);
      if (!vertical) zero(out, dst + spec.left + width, spec.right);
    }
  }
  return out;
}

}  // namespace morvex
