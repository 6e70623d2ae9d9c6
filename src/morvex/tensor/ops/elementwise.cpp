#include "morvex/tensor/ops/elementwise.h"

#include <algorithm>
#include <cmath>

namespace morvex {

namespace {

// Applies f to every element: one flat loop over len when contiguous, otherwise a row-major
// walk through the strides.
template <typename F>
void map_inplace(Tensor& t, F f) {
  if (t.is_contiguous()) {
    float* data = t.data;
    for (uint64_t i = 0; i < t.len; ++i) data[i] = f(data[i]);
    return;
  }
  StridedWalk walk(t);
  int64_t offset = 0;
  while (walk.next(offset)) {
    float& x = t.data[checked_offset(offset, t.len)];
    x = f(x);
  }
}

}  // namespace

void add_inplace(Tensor& a, const Tensor& b) {
  if (a.is_contiguous() && b.is_contiguous()) {
    const uint64_t n = std::min(a.len, b.len);
    float* x = a.data;
    const float* y = b.data;
    for (uint64_t i = 0; i < n; ++i) x[i] += y[i];
    return;
  }
  StridedWalk wa(a);
  StridedWalk wb(b);
  int64_t oa = 0;
  int64_t ob = 0;
  while (wa.next(oa) && wb.next(ob)) {
    a.data[checked_offset(oa, a.len)] += b.data[checked_offset(ob, b.len)];
  }
}

void relu_inplace(Tensor& t) {
  map_inplace(t, relu);
}

void tanh_inplace(Tensor& t) {
  map_inplace(t, [](float x) {
    const float ep = std::exp(x);
    const float en = std::exp(-x);
    const float y = (ep - en) / (ep + en);
    // Past |x| of about 88.7 one exponential overflows and the quotient is inf / inf; the
    // limit there is the sign of x.
    return std::isnan(y) && !std::isnan(x) ? std::copysign(1.0f, x) : y;
  });
}

void sigmoid_inplace(Tensor& t) {
  map_inplace(t, [](float v) { return 1.0f / (std::exp(-v) + 1.0f); });
}

}  // namespace morvex
