/*
 * Widens per-band gains to one gain per frequency bin and multiplies a spectrum by them.
 * apply_erb_mask puts time before frequency in the spectrum, raises small mask values to the
 * floor, multiplies the mask by the inverse filterbank and passes the resulting gains to
 * mul_broadcast. The product lands on the Heap, while the transposed spectrum stays on the Stack
 * for the caller to release.
 */
#include "morvex/custom_layers/erb_mask.h"

#include <algorithm>
#include <string>

#include "morvex/layers/shape_check.h"

namespace morvex {

namespace {

// Stride of each of the four slots as read while broadcasting: 0 where the input repeats.
Strides4 broadcast_strides(const Tensor& t, const Shape4& target) {
  Strides4 s{};
  for (uint64_t axis = 0; axis < 4; ++axis) {
    const uint64_t extent = t.shape[axis];
    if (extent == target[axis]) {
      // An axis of extent 1 is indexed only at 0, so its stored stride never matters and 0 serves
      // as well.
      s[axis] = extent == 1 ? 0 : t.strides[axis];
    } else if (extent == 1) {
      s[axis] = 0;
    } else {
      stop("Cannot broadcast dimension " + std::to_string(axis) +
           ": original=" + std::to_string(extent) + " target=" + std::to_string(target[axis]));
    }
  }
  return s;
}

}  // namespace

Tensor mul_broadcast(const Tensor& a, const Tensor& b, HeapArena& arena) {
  Shape4 target{};
  // The larger extent is only a candidate: 2 against 3 gives 3, and broadcast_strides then stops
  // on the 2. An extent of 0 against 1 stops the same way.
  for (uint64_t axis = 0; axis < 4; ++axis) target[axis] = std::max(a.shape[axis], b.shape[axis]);
  const Strides4 as = broadcast_strides(a, target);
  const Strides4 bs = broadcast_strides(b, target);
  const uint64_t rank = std::max(a.ndim, b.ndim);
  Tensor out = arena.alloc_tensor(Dims(shape_tail(target, rank)));
  // Both walks checked whole, and out holds the product of target: the loop reads and
  // writes unchecked.
  uint64_t count = 1;
  bool fits = true;
  // A product that wrapped could look small enough to pass the length test, so one overflow keeps
  // fits false.
  for (const uint64_t extent : target) fits = fits && !__builtin_mul_overflow(count, extent, &count);
  if (!fits || count > out.len || !walk_within(target, as, a.len) ||
      !walk_within(target, bs, b.len)) {
    stop("broadcast product reaches outside its operands");
  }
  uint64_t next = 0;
  for (uint64_t i0 = 0; i0 < target[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < target[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < target[2]; ++i2) {
        for (uint64_t i3 = 0; i3 < target[3]; ++i3) {
          const int64_t ao = static_cast<int64_t>(i0) * as[0] + static_cast<int64_t>(i1) * as[1] +
                             static_cast<int64_t>(i2) * as[2] + static_cast<int64_t>(i3) * as[3];
          const int64_t bo = static_cast<int64_t>(i0) * bs[0] + static_cast<int64_t>(i1) * bs[1] +
                             static_cast<int64_t>(i2) * bs[2] + static_cast<int64_t>(i3) * bs[3];
          out.data[next++] = a.data[ao] * b.data[bo];
        }
      }
    }
  }
  return out;
}

MaskedSpectrum apply_erb_mask(const Tensor& spectrum, Tensor mask, const Tensor& inverse_erb,
                              Arena& arena) {
  MaskedSpectrum result;
  result.transposed = spectrum.permute(arena.stack, {0, 1, 3, 2});

  // The mask without its batch and channel axes: [T, E].
  Tensor bands = mask.borrow();
  // Shapes sit right-aligned in the four slots, so lowering ndim leaves T and E in place. bands
  // shares the mask's memory and therefore sees the floor applied below.
  bands.ndim = 2;
  for (uint64_t i = 0; i < mask.len; ++i) {
    // A NaN fails the comparison and stays NaN.
    if (mask.data[i] < MIN_ERB_MASK) mask.data[i] = MIN_ERB_MASK;
  }

  const auto dims = result.transposed.dims();
  check_index(3, dims.size());
  const uint64_t t = dims[2];
  const uint64_t f = dims[3];
  Tensor gains = arena.stack.alloc_tensor({t, f});
  checked_matmul(bands, inverse_erb, gains);
  // [T, F] becomes [1, 1, T, F], so one gain scales both the real and the imaginary part of a bin.
  gains.unsqueeze();
  gains.unsqueeze();
  result.product = mul_broadcast(result.transposed, gains, arena.heap);
  gains.release();
  // bands borrows this memory, so the mask can go only after the matmul has read it.
  mask.release();
  return result;
}

}  // namespace morvex
