// The multiply kernel. This file is compiled once per instruction set (see the module's
// CMakeLists.txt): MORVEX_GEMM_ISA names the build, and the command line renames Eigen's
// namespace so that no template instance is shared between builds of different flags.
#include "morvex/tensor/ops/gemm/kernel.h"

#include <Eigen/Core>
#include <cstdint>

#ifndef MORVEX_GEMM_ISA
#error "MORVEX_GEMM_ISA must name the instruction set of this build"
#endif

// Out-of-line copies of the standard library's templates would be shared between the builds
// in unoptimised binaries, so this file calls none of them.
namespace morvex::gemm::detail {
namespace {

using Index = std::ptrdiff_t;
namespace ei = Eigen::internal;

// Packing workspace, on the stack so that a call never touches the heap: a block of at most
// kMaxKc x kMaxMc elements of the left operand and kMaxKc x kMaxNc of the right one (80 KiB).
// The network's products fit in one depth block; larger ones are cut into blocks.
constexpr Index kMaxKc = 256;
constexpr Index kMaxMc = 48;  // a multiple of the micro-panel height of every build (12, 24, 48)
constexpr Index kMaxNc = 32;
constexpr Index kPackAlign = 64;  // the packing routines store whole aligned vectors

class Blocking : public ei::level3_blocking<float, float> {
 public:
  Blocking(Index kc, Index mc, Index nc, float* block_a, float* block_b) {
    m_kc = kc;
    m_mc = mc;
    m_nc = nc;
    m_blockA = block_a;
    m_blockB = block_b;
  }
};

// Cuts `size` into equal blocks of at most `max` (a multiple of `unit`), rounded up to `unit`.
Index block_size(Index size, Index max, Index unit) {
  if (size <= max) return size;
  Index blocks = (size + max - 1) / max;
  Index even = (size + blocks - 1) / blocks;
  const Index rounded = (even + unit - 1) / unit * unit;
  return rounded < max ? rounded : max;
}

ConstMatrixRef transposed(ConstMatrixRef a) { return {a.data, a.col_stride, a.row_stride}; }

// D += L R, one dot product per element: for layouts where an operand has no unit stride
// (reversed or doubly strided views), which the library routines cannot read in place.
void accumulate_strided(Index m, Index n, Index k, ConstMatrixRef l, ConstMatrixRef r, MatrixRef d) {
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (Index p = 0; p < k; ++p) {
        acc += l.data[i * l.row_stride + p * l.col_stride] * r.data[p * r.row_stride + j * r.col_stride];
      }
      d.data[i * d.row_stride + j * d.col_stride] += acc;
    }
  }
}

// y (m) += A (m x k) x, with x and y at strides xs and ys.
void accumulate_gemv(Index m, Index k, ConstMatrixRef a, const float* x, Index xs, float* y,
                     Index ys) {
  // Strides along an axis of size 1 are never used: set them to 1 to widen the fast paths.
  if (m == 1) a.row_stride = ys = 1;
  if (k == 1) a.col_stride = xs = 1;
  if (a.row_stride == 1 && ys == 1 && (m > 1 || a.col_stride != 1 || xs != 1)) {
    // Columns of A are contiguous: y += A[:, j] * x[j], vectorised down the columns.
    using LhsMapper = ei::const_blas_data_mapper<float, Index, Eigen::ColMajor>;
    using RhsMapper = ei::const_blas_data_mapper<float, Index, Eigen::RowMajor>;
    ei::general_matrix_vector_product<Index, float, LhsMapper, Eigen::ColMajor, false, float,
                                      RhsMapper, false>::run(m, k, LhsMapper(a.data, a.col_stride),
                                                             RhsMapper(x, xs), y, 1, 1.0f);
  } else if (a.col_stride == 1 && xs == 1) {
    // Rows of A and x are contiguous: one vectorised dot product per element of y.
    using LhsMapper = ei::const_blas_data_mapper<float, Index, Eigen::RowMajor>;
    using RhsMapper = ei::const_blas_data_mapper<float, Index, Eigen::ColMajor>;
    ei::general_matrix_vector_product<Index, float, LhsMapper, Eigen::RowMajor, false, float,
                                      RhsMapper, false>::run(m, k, LhsMapper(a.data, a.row_stride),
                                                             RhsMapper(x, 1), y, ys, 1.0f);
  } else {
    accumulate_strided(m, 1, k, a, {x, xs, 0}, {y, ys, 0});
  }
}

// D += L R with L and R read in place in the storage orders given, through Eigen's blocked
// product with the stack workspace. ResIncr is 1 when D's columns are contiguous.
template <int LhsOrder, int RhsOrder, int ResIncr>
void accumulate_gemm(Index m, Index n, Index k, const float* l, Index l_stride, const float* r,
                     Index r_stride, MatrixRef d) {
  using Traits = ei::gebp_traits<float, float>;
  static_assert(kMaxMc % Traits::mr == 0 && kMaxNc % Traits::nr == 0);
  float workspace[kMaxKc * (kMaxMc + kMaxNc) + kPackAlign / sizeof(float)];
  auto base = reinterpret_cast<std::uintptr_t>(workspace);
  auto* block_a = reinterpret_cast<float*>((base + kPackAlign - 1) & ~std::uintptr_t{kPackAlign - 1});
  Blocking blocking(block_size(k, kMaxKc, 8), block_size(m, kMaxMc, Traits::mr),
                    block_size(n, kMaxNc, Traits::nr), block_a, block_a + kMaxKc * kMaxMc);
  ei::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder, false,
                                    Eigen::ColMajor, ResIncr>::run(m, n, k, l, l_stride, r,
                                                                   r_stride, d.data, d.row_stride,
                                                                   d.col_stride, 1.0f, blocking);
}

template <int LhsOrder, int RhsOrder>
void accumulate_gemm(Index m, Index n, Index k, const float* l, Index l_stride, const float* r,
                     Index r_stride, MatrixRef d) {
  if (d.row_stride == 1) {
    accumulate_gemm<LhsOrder, RhsOrder, 1>(m, n, k, l, l_stride, r, r_stride, d);
  } else {
    accumulate_gemm<LhsOrder, RhsOrder, Eigen::Dynamic>(m, n, k, l, l_stride, r, r_stride, d);
  }
}

template <int LhsOrder>
void accumulate_gemm(Index m, Index n, Index k, const float* l, Index l_stride, ConstMatrixRef r,
                     MatrixRef d) {
  if (r.row_stride == 1) {
    accumulate_gemm<LhsOrder, Eigen::ColMajor>(m, n, k, l, l_stride, r.data, r.col_stride, d);
  } else {
    accumulate_gemm<LhsOrder, Eigen::RowMajor>(m, n, k, l, l_stride, r.data, r.row_stride, d);
  }
}

// D (m x n) += L R for m, n >= 2.
void accumulate_gemm(Index m, Index n, Index k, ConstMatrixRef l, ConstMatrixRef r, MatrixRef d) {
  // The blocked product writes D column by column; when D's unit stride runs along its rows,
  // compute D^T = R^T L^T instead.
  if (d.row_stride != 1 && d.col_stride == 1) {
    const ConstMatrixRef new_l = transposed(r);
    r = transposed(l);
    l = new_l;
    const Index rows = m;
    m = n;
    n = rows;
    d = {d.data, d.col_stride, d.row_stride};
  }
  if (k == 1) l.col_stride = r.row_stride = 1;  // strides along a size-1 axis are never used
  const bool r_direct = r.row_stride == 1 || r.col_stride == 1;
  if (l.row_stride == 1 && r_direct) {
    accumulate_gemm<Eigen::ColMajor>(m, n, k, l.data, l.col_stride, r, d);
  } else if (l.col_stride == 1 && r_direct) {
    accumulate_gemm<Eigen::RowMajor>(m, n, k, l.data, l.row_stride, r, d);
  } else {
    accumulate_strided(m, n, k, l, r, d);
  }
}

void multiply(const GemmProblem& p) {
  const auto m = static_cast<Index>(p.m);
  const auto n = static_cast<Index>(p.n);
  const auto k = static_cast<Index>(p.k);
  if (m == 0 || n == 0) return;
  // The library routines accumulate, so D starts from zeros; this also gives the k = 0 result.
  for (Index j = 0; j < n; ++j) {
    float* column = p.dest.data + j * p.dest.col_stride;
    for (Index i = 0; i < m; ++i) column[i * p.dest.row_stride] = 0.0f;
  }
  if (k == 0) return;
  if (n == 1) {
    accumulate_gemv(m, k, p.left, p.right.data, p.right.row_stride, p.dest.data,
                    p.dest.row_stride);
  } else if (m == 1) {
    // A row of D: D^T = R^T L^T.
    accumulate_gemv(n, k, transposed(p.right), p.left.data, p.left.col_stride, p.dest.data,
                    p.dest.col_stride);
  } else {
    accumulate_gemm(m, n, k, p.left, p.right, p.dest);
  }
}

}  // namespace

#define MORVEX_GEMM_CAT2(a, b) a##b
#define MORVEX_GEMM_CAT(a, b) MORVEX_GEMM_CAT2(a, b)

void MORVEX_GEMM_CAT(kernel_, MORVEX_GEMM_ISA)(const GemmProblem& problem) { multiply(problem); }

}  // namespace morvex::gemm::detail
