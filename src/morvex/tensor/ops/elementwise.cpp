#include "morvex/tensor/ops/elementwise.h"

#include <algorithm>
#include <cstddef>

#include "morvex/tensor/ops/loops/loops.h"
#include "morvex/tensor/ops/vmath/vmath.h"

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

// Runs an array function over the elements: once over all of them when contiguous, otherwise
// element by element along the walk.
void apply_inplace(Tensor& t, void (*f)(float*, const float*, std::size_t)) {
  if (t.is_contiguous()) {
    f(t.data, t.data, t.len);
    return;
  }
  map_inplace(t, [f](float x) {
    f(&x, &x, 1);
    return x;
  });
}

}  // namespace

void add_inplace(Tensor& a, const Tensor& b) {
  if (a.is_contiguous() && b.is_contiguous()) {
    loops::add(a.data, b.data, std::min(a.len, b.len));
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
  apply_inplace(t, vmath::tanh);
}

void sigmoid_inplace(Tensor& t) {
  apply_inplace(t, vmath::sigmoid);
}

}  // namespace morvex
