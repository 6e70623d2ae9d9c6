#include "morvex/tensor/ops/matmul.h"

#include <cstdint>
#include <string>

#include "morvex/tensor/ops/gemm/gemm.h"

namespace morvex {
namespace {

// The first two axes of an operand as the multiply sees them.
struct MatrixView {
  float* data;
  int64_t row_stride;
  int64_t col_stride;
};

MatrixView first_two_axes(const Tensor& t) {
  if (t.ndim < 2 || t.ndim > 4) [[unlikely]] {
    stop("matmul operands must have rank 2 to 4, not " + std::to_string(t.ndim));
  }
  const auto strides = t.dim_strides();
  return {t.data, strides[0], strides[1]};
}

// Stops unless every offset i * row_stride + j * col_stride (i < rows, j < cols) lies in
// [0, len): the product reads and writes through raw pointers, so a record whose shape or
// strides disagree with its len must not reach it.
void check_reach(const char* name, uint64_t rows, uint64_t cols, const MatrixView& v,
                 uint64_t len) {
  if (!walk_within({1, 1, rows, cols}, {0, 0, v.row_stride, v.col_stride}, len)) [[unlikely]] {
    stop(std::string("matmul operand ") + name + " (" + std::to_string(rows) + " x " +
         std::to_string(cols) + ", strides " + std::to_string(v.row_stride) + ", " +
         std::to_string(v.col_stride) + ") reaches outside its len " + std::to_string(len));
  }
}

int64_t negated(int64_t stride) {
  // Wraps instead of overflowing; such a stride only occurs along an axis of size 1.
  return static_cast<int64_t>(0 - static_cast<uint64_t>(stride));
}

uint64_t magnitude(int64_t stride) {
  return stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
}

// Points `v` at its last element along one axis (of `size`) and negates that axis's stride.
void flip(MatrixView& v, int64_t& stride, uint64_t size) {
  v.data += static_cast<int64_t>(size - 1) * stride;
  stride = negated(stride);
}

}  // namespace

void matmul(const Tensor& a, const Tensor& b, Tensor& out, Prechecked prechecked) {
  MatrixView l = first_two_axes(a);
  MatrixView r = first_two_axes(b);
  MatrixView d = first_two_axes(out);
  uint64_t m = a.dims()[0];
  const uint64_t k = a.dims()[1];
  uint64_t n = b.dims()[1];
  // The first two axes of a prechecked operand lie inside the walk checked at build time as
  // long as the product reads no more of b's rows than b has.
  if (prechecked != Prechecked::A) check_reach("a", m, k, l, a.len);
  if (prechecked != Prechecked::B || k > b.dims()[0]) check_reach("b", k, n, r, b.len);
  check_reach("out", m, n, d, out.len);

  // The kernel wants the destination's first size along its smaller stride: otherwise solve
  // out^T (n x m) = b^T a^T.
  if (magnitude(d.row_stride) >= magnitude(d.col_stride)) {
    MatrixView new_l{r.data, r.col_stride, r.row_stride};
    r = {l.data, l.col_stride, l.row_stride};
    l = new_l;
    d = {d.data, d.col_stride, d.row_stride};
    const uint64_t rows = m;
    m = n;
    n = rows;
  }
  // Positive strides for the kernel: walk a reversed axis from its other end. D and L share
  // the M axis, D and R the N axis, L and R the K axis.
  if (m != 0 && d.row_stride < 0) {
    flip(d, d.row_stride, m);
    flip(l, l.row_stride, m);
  }
  if (n != 0 && d.col_stride < 0) {
    flip(d, d.col_stride, n);
    flip(r, r.col_stride, n);
  }
  if (k != 0 && l.col_stride < 0) {
    flip(l, l.col_stride, k);
    flip(r, r.row_stride, k);
  }
  gemm::sgemm({m, n, k, {l.data, l.row_stride, l.col_stride}, {r.data, r.row_stride, r.col_stride},
               {d.data, d.row_stride, d.col_stride}});
}

}  // namespace morvex
