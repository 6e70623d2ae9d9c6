#pragma once

#include "morvex/tensor/tensor.h"

namespace morvex {

// a <- a + b, pairing elements by row-major position in each operand's own shape; no
// broadcasting, and the longer operand's extra elements are left alone.
void add_inplace(Tensor& a, const Tensor& b);

// max(x, 0), with NaN giving 0.
inline float relu(float x) { return x > 0.0f ? x : 0.0f; }

// Every element x becomes max(x, 0); NaN becomes 0.
void relu_inplace(Tensor& t);

// Every element x becomes tanh x, as vmath::tanh gives it.
void tanh_inplace(Tensor& t);

// Every element v becomes 1 / (1 + e^-v), as vmath::sigmoid gives it.
void sigmoid_inplace(Tensor& t);

}  // namespace morvex
