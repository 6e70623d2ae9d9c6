#pragma once

#include <cstddef>

#include "morvex/tensor/ops/isa.h"

namespace morvex::gemm {

// A matrix in memory: element (i, j) sits at data[i * row_stride + j * col_stride]. Strides are
// in elements and may take any sign.
struct ConstMatrixRef {
  const float* data;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

struct MatrixRef {
  float* data;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

// dest (m x n) = left (m x k) * right (k x n). The destination is overwritten, never read, and
// must not overlap the operands; k = 0 fills it with zeros. Runs on the calling thread and
// never touches the heap.
struct GemmProblem {
  std::size_t m;
  std::size_t n;
  std::size_t k;
  ConstMatrixRef left;
  ConstMatrixRef right;
  MatrixRef dest;
};

// The kernel is built for each instruction set and runs the one active_isa() names.
using morvex::active_isa;
using morvex::Isa;
using morvex::isa_name;
using morvex::isa_supported;
using morvex::kAllIsas;

void sgemm(const GemmProblem& problem);

// Runs the kernel of one instruction set, for tests and benchmarks. Stops the call when the
// processor does not support it.
void sgemm(Isa isa, const GemmProblem& problem);

// sgemm(problem) with the left operand also given column by column: element (i, p) of it at
// left_columns[p m + i] (a layer's weights, transposed when the layer is built). Where sgemm
// would multiply directly with its vectors along dest's rows and those rows are short, the
// vectors run down the columns instead, with the same bits. Returns false, having done
// nothing, everywhere else: the caller then multiplies with sgemm.
bool sgemm_by_columns(const GemmProblem& problem, const float* left_columns);
bool sgemm_by_columns(Isa isa, const GemmProblem& problem, const float* left_columns);

// y_g (m) = A_g (m x k) x_g for g < count: products of one shape whose A_g have contiguous
// columns at column stride a_col_stride, with x_g and y_g at strides x_stride and y_stride.
// Every element has the bits sgemm gives it for the product alone. Narrow blocks of rows of
// several products advance through their columns together: a lone product of short columns
// (a group of a grouped linear layer) measured about three quarters of the read bandwidth of
// four such products side by side.
struct GemvBatch {
  std::size_t count;
  std::size_t m;
  std::size_t k;
  const float* const* a;
  std::ptrdiff_t a_col_stride;
  const float* const* x;
  std::ptrdiff_t x_stride;
  float* const* y;
  std::ptrdiff_t y_stride;
};

void sgemv_batch(const GemvBatch& batch);
void sgemv_batch(Isa isa, const GemvBatch& batch);

}  // namespace morvex::gemm
