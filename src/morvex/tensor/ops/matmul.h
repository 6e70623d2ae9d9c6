#pragma once

#include <cstdint>

#include "morvex/tensor/tensor.h"

namespace morvex {

// An operand whose walk over its whole dimensions was checked against its len when its layer
// was built (check_param_dims): a layer's weight, which never changes afterwards, so the
// multiply need not walk it again on every call.
enum class Prechecked : uint8_t { None, A, B };

// out = a · b over the first two axes of each operand (rank 2 to 4): m = a's dimension 0,
// k = a's dimension 1, n = b's dimension 1. b's dimension 0 and out's dimensions are not read:
// the caller guarantees b is k x n and out is m x n. out is overwritten, never read; nothing
// is released. Stops when an operand's rank is outside 2..4 or when the elements the product
// touches do not all lie at offsets in [0, len) of their tensor; the operand `prechecked`
// names is not walked again.
void matmul(const Tensor& a, const Tensor& b, Tensor& out,
            Prechecked prechecked = Prechecked::None);

}  // namespace morvex
