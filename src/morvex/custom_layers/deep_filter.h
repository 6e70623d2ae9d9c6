#pragma once

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// The deep filter: a complex multiply-accumulate of O taps over the window's O columns,
//   Y(b, f) = sum over o of W(b, f, o) * X(b, f, o)      (complex)
// spectrum X [B, 2, D, O] and coefficients W [B, 2, D, O] (plane 0 real, plane 1 imaginary,
// any strides, neither released) -> Heap [B, 2, D, 1] with strides [2D, D, 1, 1].
Tensor complex_spectrogram_filter(const Tensor& spectrum, const Tensor& coefficients,
                                  HeapArena& arena);

}  // namespace morvex
