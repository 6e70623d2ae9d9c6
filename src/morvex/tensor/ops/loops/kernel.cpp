// The element loops. This file is compiled once per instruction set without contraction of
// a * b + c (see the module's CMakeLists.txt): MORVEX_ISA names the build.
#include "morvex/tensor/ops/loops/kernel.h"

#ifndef MORVEX_ISA
#error "MORVEX_ISA must name the instruction set of this build"
#endif

namespace morvex::loops::detail {
namespace {

void add_taps3(float* __restrict y, const float* __restrict x, std::size_t n, std::size_t s,
               const float* w) {
  const float w0 = w[0];
  const float w1 = w[1];
  const float w2 = w[2];
  if (s == 1) {
    for (std::size_t q = 0; q < n; ++q) y[q] = ((y[q] + x[q] * w0) + x[q + 1] * w1) + x[q + 2] * w2;
    return;
  }
  for (std::size_t q = 0; q < n; ++q) {
    const float* t = x + q * s;
    y[q] = ((y[q] + t[0] * w0) + t[1] * w1) + t[2] * w2;
  }
}

void affine(float* out, const float* in, std::size_t n, float scale, float shift, bool relu) {
  if (relu) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = in[k] * scale + shift;
      out[k] = v > 0.0f ? v : 0.0f;
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = in[k] * scale + shift;
}

}  // namespace

#define MORVEX_LOOPS_CAT2(a, b) a##b
#define MORVEX_LOOPS_CAT(a, b) MORVEX_LOOPS_CAT2(a, b)

const Loops MORVEX_LOOPS_CAT(loops_, MORVEX_ISA) = {add_taps3, affine};

}  // namespace morvex::loops::detail
