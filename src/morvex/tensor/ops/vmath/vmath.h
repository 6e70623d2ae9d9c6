#pragma once

#include <cstddef>

#include "morvex/tensor/ops/isa.h"

// Single-precision activations over arrays, vectorised for each instruction set. Each result
// lies within 2 ulp of the correctly rounded one; NaN, the infinities and the ends where the
// result saturates (exp to 0 or inf, tanh to +-1, the sigmoid to 0 or 1) give what the C
// library gives. dst[i] = f(src[i]) for i < n: dst may be src itself but must not overlap it
// otherwise. No call touches the heap.
namespace morvex::vmath {

// e^x.
void exp(float* dst, const float* src, std::size_t n);
// tanh x, with tanh(-0) = -0.
void tanh(float* dst, const float* src, std::size_t n);
// 1 / (1 + e^-x): 0 where e^-x overflows, 1 where it is below half an ulp of 1.
void sigmoid(float* dst, const float* src, std::size_t n);

// The build for one instruction set, for tests and benchmarks. Stops the call when the
// processor does not support it.
void exp(Isa isa, float* dst, const float* src, std::size_t n);
void tanh(Isa isa, float* dst, const float* src, std::size_t n);
void sigmoid(Isa isa, float* dst, const float* src, std::size_t n);

}  // namespace morvex::vmath
