/*
 * Guards the tensors handed to layers: weights are compared with their expected dimensions,
 * operands are tested for chaining before they reach matmul, and contiguous tensors get new
 * dimensions in place. The tests come before any multiply or write, so a stop leaves the tensors
 * as they were.
 */
#include "morvex/layers/shape_check.h"

#include <string>

#include "morvex/tensor/ops/matmul.h"

namespace morvex {

namespace {

std::string dims_text(std::span<const uint64_t> dims) {
  std::string s = "[";
  for (size_t k = 0; k < dims.size(); ++k) {
    if (k != 0) s += ", ";
    s += std::to_string(dims[k]);
  }
  return s + "]";
}

}  // namespace

void check_param_dims(const Tensor& t, Dims expected, std::string_view what) {
  const Shape4 want = expected.slots();
  const auto got = t.dims();
  bool same = !t.is_absent() && t.ndim == expected.size();
  // Slots are right-aligned, so a rank 2 tensor compares got[0] with want[2] and got[1] with
  // want[3]. The offset comes from t.ndim and fits `expected` only because the ranks were found
  // equal first.
  for (uint64_t k = 0; same && k < t.ndim; ++k) same = got[k] == want[4 - t.ndim + k];
  if (!same) {
    const std::span<const uint64_t> want_dims(want.data() + (4 - expected.size()),
                                              expected.size());
    stop(std::string(what) + " has dims " + dims_text(got) + ", expected " +
         dims_text(want_dims));
  }
  // Leading slots hold 1s, so the four slots walk the tensor's own dimensions.
  if (!walk_within(t.shape, t.strides, t.len)) {
    stop(std::string(what) + " addresses elements outside its " + std::to_string(t.len) +
         " elements");
  }
}

void checked_matmul(const Tensor& a, const Tensor& b, Tensor& out, Prechecked prechecked) {
  auto first_two = [](const Tensor& t) {
    // Only dimensions 0 and 1 enter the chain test; at rank 3 or 4 the trailing ones are not
    // compared.
    if (t.ndim < 2 || t.ndim > 4) stop("matmul needs operands of rank 2 to 4, got rank " + std::to_string(t.ndim));
    return std::array<uint64_t, 2>{t.dims()[0], t.dims()[1]};
  };
  const auto ad = first_two(a);
  const auto bd = first_two(b);
  const auto od = first_two(out);
  if (ad[1] != bd[0] || od[0] != ad[0] || od[1] != bd[1]) {
    stop("matmul operands do not chain: [" + std::to_string(ad[0]) + ", " + std::to_string(ad[1]) +
         "] x [" + std::to_string(bd[0]) + ", " + std::to_string(bd[1]) + "] into [" +
         std::to_string(od[0]) + ", " + std::to_string(od[1]) + "]");
  }
  matmul(a, b, out, prechecked);
}

void set_contiguous_dims(Tensor& t, Dims dims) {
  const Shape4 slots = dims.slots();
  const uint64_t count = slots[0] * slots[1] * slots[2] * slots[3];
  check(t.is_contiguous(), "Cannot reshape a strided tensor");
  if (count != t.element_count() || count > t.len) {
    stop("Cannot reshape " + std::to_string(t.element_count()) + " elements into " +
         std::to_string(count));
  }
  // Strides belong to a shape, so both change together: 12 elements going from [2, 6] to [3, 4]
  // trade a row stride of 6 for 4.
  t.ndim = dims.size();
  t.shape = slots;
  t.strides = contiguous_strides(slots);
}

}  // namespace morvex
