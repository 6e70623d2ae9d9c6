#pragma once

#include <string_view>

#include "morvex/tensor/ops/matmul.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Stops with "<what> has dims [..], expected [..]" unless t's dimensions are exactly
// `expected`, and stops when any element those dimensions address through t's strides lies
// outside [0, len). Layer constructors run it on every weight so that no kernel and no matrix
// multiply can be steered outside a weight tensor by a crafted model.
void check_param_dims(const Tensor& t, Dims expected, std::string_view what);

// matmul (a, b, out) after checking that the operands chain: a [m, k], b [k, n], out [m, n].
// The multiply itself reads b's rows and out's size from a and b alone.
// `prechecked` names an operand that check_param_dims has passed (see matmul).
void checked_matmul(const Tensor& a, const Tensor& b, Tensor& out,
                    Prechecked prechecked = Prechecked::None);

// Rewrites a contiguous tensor's dimensions in place (same storage and element count): a
// reshape. Stops when the element count differs from t's or exceeds its len.
void set_contiguous_dims(Tensor& t, Dims dims);

// Stops with "attempt to divide by zero" for a zero divisor.
inline uint64_t checked_div(uint64_t a, uint64_t b) {
  check(b != 0, "attempt to divide by zero");
  return a / b;
}

}  // namespace morvex
