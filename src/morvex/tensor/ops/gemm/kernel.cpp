// The multiply kernel. This file is compiled once per instruction set (see the module's
// CMakeLists.txt): MORVEX_GEMM_ISA names the build, and the command line renames Eigen's
// namespace so that no template instance is shared between builds of different flags.
#include "morvex/tensor/ops/gemm/kernel.h"

#include <Eigen/Core>
#include <cstdint>

#include "morvex/tensor/ops/vector_width.h"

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

// Turns D (m x n) = L R into D^T (n x m) = R^T L^T.
void transpose_product(Index& m, Index& n, ConstMatrixRef& l, ConstMatrixRef& r, MatrixRef& d) {
  const ConstMatrixRef new_l = transposed(r);
  r = transposed(l);
  l = new_l;
  const Index rows = m;
  m = n;
  n = rows;
  d = {d.data, d.col_stride, d.row_stride};
}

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

// Direct products for small operands. At the network's per-hop sizes (a few dozen rows and
// columns, depth up to a few hundred) the blocked product spends more time packing its operands
// than multiplying, so these loops read them in place. They are plain C++ that GCC vectorises
// for each build's instruction set; every element sums its k products in order.

constexpr auto kLanes = static_cast<Index>(vector_width::kLanes);
constexpr auto kRegisters = static_cast<Index>(vector_width::kRegisters);

// Sizes up to which the direct loops measured about as fast as the blocked product or faster
// on this build. Beyond them packing pays for itself; from 128 rows on, the columns of L also
// lie far enough apart to compete for the same cache sets.
constexpr Index kDirectMaxVolume = Index{1} << (kLanes == 16 ? 21 : kLanes == 8 ? 20 : 19);
constexpr Index kDirectMaxRows = 127;

// acc + a * b, fused where the build has the instruction, in the small-matrix and the
// matrix-vector loops alike: a column comes out with the same bits from either, so that a layer
// run one step at a time matches one run over several steps, also in unoptimised builds, where
// GCC fuses nothing by itself.
inline float multiply_add(float a, float b, float acc) {
#if defined(__FMA__)
  return __builtin_fmaf(a, b, acc);
#else
  return acc + a * b;
#endif
}

// D[0:MB, 0:NB] = L[0:MB, :] R[:, 0:NB] for L with contiguous columns (col stride lc): each
// step of p adds a column of L times NB broadcast elements of R to MB x NB sums held in
// registers, as V vectors of W. The loops over ii are left for the vectoriser ("unroll 1"):
// unrolled before it, the p loop would be vectorised across its iterations instead, as in-order
// reductions; the loops over v are unrolled after it, so that the sums stay in registers. The p
// loop takes two steps an iteration: its counting and pointer steps are a large share of a step
// of few vectors. Out of line, so that each tile is compiled once rather than again in every
// loop that calls it.
template <Index MB, Index NB>
[[gnu::noinline]] void direct_tile(Index k, const float* l, Index lc, const float* r, Index rr,
                                   Index rc, float* d, Index dr, Index dc) {
  constexpr Index W = MB < kLanes ? MB : kLanes;
  constexpr Index V = MB / W;
  static_assert(V * W == MB);
  float acc[NB][V][W];  // the first product sets it: zeroing it would take a memset
  for (Index jj = 0; jj < NB; ++jj) {
    const float b = r[jj * rc];
    for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
      for (Index ii = 0; ii < W; ++ii) acc[jj][v][ii] = l[v * W + ii] * b;
    }
  }
#pragma GCC unroll 2
  for (Index p = 1; p < k; ++p) {
    const float* lp = l + p * lc;
    const float* rp = r + p * rr;
    for (Index jj = 0; jj < NB; ++jj) {
      const float b = rp[jj * rc];
      for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
        for (Index ii = 0; ii < W; ++ii) {
          acc[jj][v][ii] = multiply_add(lp[v * W + ii], b, acc[jj][v][ii]);
        }
      }
    }
  }
  // The layout test stays outside the loops: inside, the strided stores' addresses would be
  // worked out before it, for contiguous columns too.
  if (dr == 1) {
    for (Index jj = 0; jj < NB; ++jj) {
      for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
        for (Index ii = 0; ii < W; ++ii) d[jj * dc + v * W + ii] = acc[jj][v][ii];
      }
    }
  } else {
    for (Index jj = 0; jj < NB; ++jj) {
      for (Index v = 0; v < V; ++v) {
        for (Index ii = 0; ii < W; ++ii) d[jj * dc + (v * W + ii) * dr] = acc[jj][v][ii];
      }
    }
  }
}

// The largest power of two below `rows` (for rows >= 2).
constexpr Index narrower(Index rows) {
  Index p = 1;
  while (2 * p < rows) p *= 2;
  return p;
}

// Columns per tile: enough independent sums to hide the latency of the multiply-adds, with
// registers left for a column of L and a broadcast: with 16 registers 12 vectors of sums, as
// three vectors by 4 columns (three loads and four broadcasts a step) or two by 6 (two and
// six); with 32, 16 for panels of two vectors; 8 for narrower panels.
template <Index MB>
constexpr Index kTileCols = MB < 2 * kLanes         ? 8
                            : kRegisters == 32       ? 8
                            : MB == 3 * kLanes       ? 4
                                                     : 6;

// Rows of the widest panel: three vectors where the build has 16 registers, two where it has 32.
constexpr Index kPanelRows = (kRegisters < 32 ? 3 : 2) * kLanes;

// Columns [j, n) of a panel of MB rows: tiles of NB columns, then at most one of each narrower
// power of two.
template <Index MB, Index NB>
void direct_panel(Index j, Index n, Index k, const float* l, Index lc, ConstMatrixRef r,
                  MatrixRef d) {
  for (; j + NB <= n; j += NB) {
    direct_tile<MB, NB>(k, l, lc, r.data + j * r.col_stride, r.row_stride, r.col_stride,
                        d.data + j * d.col_stride, d.row_stride, d.col_stride);
  }
  if constexpr (NB > 1) direct_panel<MB, NB / 2>(j, n, k, l, lc, r, d);
}

// Rows [i, m): panels of MB rows, then at most one of each power of two below MB.
template <Index MB>
void direct_rows(Index i, Index m, Index n, Index k, ConstMatrixRef l, ConstMatrixRef r,
                 MatrixRef d) {
  for (; i + MB <= m; i += MB) {
    direct_panel<MB, kTileCols<MB>>(0, n, k, l.data + i, l.col_stride, r,
                                    {d.data + i * d.row_stride, d.row_stride, d.col_stride});
  }
  if constexpr (MB > 1) direct_rows<narrower(MB)>(i, m, n, k, l, r, d);
}

// Matrix-vector products with contiguous columns of A (the recurrent layers' weights, viewed
// transposed): at one vector per hop the weights are read once and nothing is reused, so the
// loop has to stream them as fast as the caches or memory deliver. A block of rows keeps its
// sums in registers over all k columns and stores them once; a column adds one contiguous piece
// of A, and every element sums its k products in order, as direct_tile does.

// Rows per block: 16 vectors where the build has 32 registers (a 1 KiB piece of each column);
// 12 where it has 16, which leaves room for the broadcast and a loaded piece without spills.
constexpr Index kGemvRows = (kRegisters == 32 ? 16 : 12) * kLanes;

// How many columns ahead the pieces are prefetched. Each piece starts a new run of addresses
// that the hardware prefetchers pick up late; six columns ahead measured fastest for weights
// that come from memory and no slower for weights in the last-level cache.
constexpr Index kPrefetchColumns = 6;
constexpr Index kLineFloats = 64 / sizeof(float);

// y[0:MB] += A[0:MB, :] x for A with column stride ac, or with Set, y = 0 + A x without reading
// y. The sums are W-wide vectors, V of them: the loops over l are left for the vectoriser, the
// ones over v are unrolled after it, so the sums stay in registers.
template <Index MB, bool Set>
[[gnu::noinline]] void gemv_block(Index k, const float* a, Index ac, const float* x, Index xs,
                                  float* y, Index ys) {
  constexpr Index W = MB < kLanes ? MB : kLanes;
  constexpr Index V = MB / W;
  static_assert(V * W == MB);
  float acc[V][W];
  for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
    for (Index l = 0; l < W; ++l) acc[v][l] = Set ? 0.0f : y[(v * W + l) * ys];
  }
  const auto add_column = [&](Index p) {
    const float* column = a + p * ac;
    const float b = x[p * xs];
    for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
      for (Index l = 0; l < W; ++l) acc[v][l] = multiply_add(column[v * W + l], b, acc[v][l]);
    }
  };
  Index p = 0;
  // Two columns an iteration: the counting and pointer steps are a large share of a column.
#pragma GCC unroll 2
  for (; p + kPrefetchColumns < k; ++p) {
    const float* ahead = a + (p + kPrefetchColumns) * ac;
    for (Index i = 0; i < MB; i += kLineFloats) __builtin_prefetch(ahead + i);
    add_column(p);
  }
  for (; p < k; ++p) add_column(p);
  for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
    for (Index l = 0; l < W; ++l) y[(v * W + l) * ys] = acc[v][l];
  }
}

// Rows [i, m): blocks of MB rows, then at most one of each narrower power of two.
template <Index MB, bool Set>
void gemv_rows(Index i, Index m, Index k, const float* a, Index ac, const float* x, Index xs,
               float* y, Index ys) {
  for (; i + MB <= m; i += MB) gemv_block<MB, Set>(k, a + i, ac, x, xs, y + i * ys, ys);
  if constexpr (MB > 1) gemv_rows<narrower(MB), Set>(i, m, k, a, ac, x, xs, y, ys);
}

// gemv_block for S products at once: block [i, i + MB) of each A_s, its sums beside the
// others' in registers, and each column of every product added in turn. Every element sums
// its products in the order gemv_block<MB, true> does, so it has the same bits.
template <Index MB, Index S>
[[gnu::noinline]] void gemv_streams(Index k, Index i, const float* const* a, Index ac,
                                    const float* const* x, Index xs, float* const* y, Index ys) {
  constexpr Index W = MB < kLanes ? MB : kLanes;
  constexpr Index V = MB / W;
  static_assert(V * W == MB);
  const float* base[S];
  const float* in[S];
  float acc[S][V][W];
  for (Index s = 0; s < S; ++s) {
    base[s] = a[s] + i;
    in[s] = x[s];
    for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
      for (Index l = 0; l < W; ++l) acc[s][v][l] = 0.0f;
    }
  }
  const auto add_column = [&](Index p) {
    for (Index s = 0; s < S; ++s) {
      const float* column = base[s] + p * ac;
      const float b = in[s][p * xs];
      for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
        for (Index l = 0; l < W; ++l) acc[s][v][l] = multiply_add(column[v * W + l], b, acc[s][v][l]);
      }
    }
  };
  Index p = 0;
  for (; p + kPrefetchColumns < k; ++p) {
    for (Index s = 0; s < S; ++s) {
      const float* ahead = base[s] + (p + kPrefetchColumns) * ac;
      for (Index r = 0; r < MB; r += kLineFloats) __builtin_prefetch(ahead + r);
    }
    add_column(p);
  }
  for (; p < k; ++p) add_column(p);
  for (Index s = 0; s < S; ++s) {
    float* out = y[s] + i * ys;
    for (Index v = 0; v < V; ++v) {
#pragma GCC unroll 1
      for (Index l = 0; l < W; ++l) out[(v * W + l) * ys] = acc[s][v][l];
    }
  }
}

// Products per call of gemv_streams for blocks of MB rows: as many as fill the sums of one
// full block (kGemvRows), at most four (more measured no faster), a power of two.
template <Index MB>
constexpr Index kStreams = MB * 4 <= kGemvRows ? 4 : MB * 2 <= kGemvRows ? 2 : 1;

// Rows [i, m) of every product: blocks of MB rows, kStreams<MB> products a call, then at most
// one block of each narrower power of two.
template <Index MB>
void gemv_batch_rows(Index i, Index m, Index k, Index count, const float* const* a, Index ac,
                     const float* const* x, Index xs, float* const* y, Index ys) {
  constexpr Index S = kStreams<MB>;
  for (; i + MB <= m; i += MB) {
    Index g = 0;
    if constexpr (S > 1) {
      for (; g + S <= count; g += S) gemv_streams<MB, S>(k, i, a + g, ac, x + g, xs, y + g, ys);
    }
    for (; g < count; ++g) gemv_block<MB, true>(k, a[g] + i, ac, x[g], xs, y[g] + i * ys, ys);
  }
  if constexpr (MB > 1) gemv_batch_rows<narrower(MB)>(i, m, k, count, a, ac, x, xs, y, ys);
}

void multiply(const GemmProblem& p);

// The batch as multiply would take each product alone: through gemv_rows where its shape and
// strides lead there, otherwise one multiply per product.
void multiply_batch(const GemvBatch& b) {
  const auto m = static_cast<Index>(b.m);
  const auto k = static_cast<Index>(b.k);
  const auto count = static_cast<Index>(b.count);
  if (m >= 2 && k >= 2) {
    gemv_batch_rows<kGemvRows>(0, m, k, count, b.a, b.a_col_stride, b.x, b.x_stride, b.y,
                               b.y_stride);
    return;
  }
  for (Index g = 0; g < count; ++g) {
    multiply({b.m, 1, b.k, {b.a[g], 1, b.a_col_stride}, {b.x[g], b.x_stride, 1},
              {b.y[g], b.y_stride, 1}});
  }
}

// y (m) = A (m x k) x, with x and y at strides xs and ys, for k >= 1. Every element sums its
// products onto 0, so the blocks that start from 0 instead of a zeroed y give the same bits.
void multiply_gemv(Index m, Index k, ConstMatrixRef a, const float* x, Index xs, float* y,
                   Index ys) {
  // Strides along an axis of size 1 are never used: set them to 1 to widen the fast paths.
  if (m == 1) a.row_stride = ys = 1;
  if (k == 1) a.col_stride = xs = 1;
  if (a.row_stride == 1 && (m > 1 || a.col_stride != 1 || xs != 1)) {
    // Columns of A are contiguous; x and y may lie at any stride, read once per block.
    gemv_rows<kGemvRows, true>(0, m, k, a.data, a.col_stride, x, xs, y, ys);
    return;
  }
  // The library routines accumulate.
  for (Index i = 0; i < m; ++i) y[i * ys] = 0.0f;
  if (a.col_stride == 1 && xs == 1) {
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

// Orients D (m x n) = L R for the direct loops and checks that it is small enough for them, for
// m, n >= 2 and k >= 1; false when they would not multiply it.
bool direct_plan(Index& m, Index& n, Index k, ConstMatrixRef& l, ConstMatrixRef& r, MatrixRef& d) {
  // The vectors run down the columns of L. Run them along the rows of R instead, through
  // D^T = R^T L^T, when L's columns are not contiguous or when R's rows and D's rows are.
  const bool rows_contiguous = d.row_stride != 1 && d.col_stride == 1;
  if (l.row_stride != 1 || (rows_contiguous && r.col_stride == 1)) {
    if (r.col_stride != 1) return false;
    transpose_product(m, n, l, r, d);
  }
  return m <= kDirectMaxRows && m <= kDirectMaxVolume / k / n;
}

// D (m x n) = L R for m, n >= 2 and k >= 1 without packing, when the product is small and an
// operand has unit stride along a side of D. Returns false, having done nothing, otherwise.
bool multiply_direct(Index m, Index n, Index k, ConstMatrixRef l, ConstMatrixRef r, MatrixRef d) {
  if (!direct_plan(m, n, k, l, r, d)) return false;
  direct_rows<kPanelRows>(0, m, n, k, l, r, d);
  return true;
}

// Products whose left operand is also held column by column, L(i, p) at lc[p m + i]: a layer's
// weights, transposed once. Where the direct loops would run their vectors along D's rows, and
// those rows are short next to L's columns, the vectors run down the columns instead: each
// element of R is broadcast against a contiguous piece of a column, the sums of a whole panel
// of rows stay in registers over all k, and fewer lanes are left empty. Every element still
// sums its products in order from the first, so the bits are those of the direct loops.

// Rows per panel and columns per tile: four vectors of sums for each of four columns where the
// build has 32 registers and its multiply-adds broadcast from memory, of two where it has 16.
constexpr Index kColumnRows = 4 * kLanes;
template <Index MB>
constexpr Index kColumnTileCols = MB != kColumnRows ? kTileCols<MB> : kRegisters == 32 ? 4 : 2;

template <Index MB>
void column_rows(Index i, Index m, Index n, Index k, const float* lc, ConstMatrixRef r,
                 MatrixRef d) {
  for (; i + MB <= m; i += MB) {
    direct_panel<MB, kColumnTileCols<MB>>(0, n, k, lc + i, m, r,
                                          {d.data + i * d.row_stride, d.row_stride, d.col_stride});
  }
  if constexpr (MB > 1) column_rows<narrower(MB)>(i, m, n, k, lc, r, d);
}

// Whether the vectors pay off down the columns of L (m of them) rather than along D's rows (n):
// where a row is shorter than one vector and a column fills two. With full vectors either way,
// the rows' contiguous stores measured faster than the columns' scattered ones.
bool columns_pay(Index m, Index n) { return n < kLanes && m >= 2 * kLanes; }

bool multiply_by_columns(const GemmProblem& p, const float* lc) {
  Index m = static_cast<Index>(p.m);
  Index n = static_cast<Index>(p.n);
  const auto k = static_cast<Index>(p.k);
  if (m < 2 || n < 2 || k < 1 || !columns_pay(m, n)) return false;
  // Only where the direct loops would multiply, so that nothing else's bits are needed.
  ConstMatrixRef l = p.left;
  ConstMatrixRef r = p.right;
  MatrixRef d = p.dest;
  if (!direct_plan(m, n, k, l, r, d)) return false;
  column_rows<kColumnRows>(0, static_cast<Index>(p.m), static_cast<Index>(p.n), k, lc, p.right,
                           p.dest);
  return true;
}

// D (m x n) += L R for m, n >= 2.
void accumulate_gemm(Index m, Index n, Index k, ConstMatrixRef l, ConstMatrixRef r, MatrixRef d) {
  // The blocked product writes D column by column; when D's unit stride runs along its rows,
  // compute D^T = R^T L^T instead.
  if (d.row_stride != 1 && d.col_stride == 1) {
    transpose_product(m, n, l, r, d);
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
  if (m > 1 && n > 1 && k > 0 && multiply_direct(m, n, k, p.left, p.right, p.dest)) return;
  if (k > 0 && n == 1) {
    multiply_gemv(m, k, p.left, p.right.data, p.right.row_stride, p.dest.data, p.dest.row_stride);
    return;
  }
  if (k > 0 && m == 1) {
    // A row of D: D^T = R^T L^T.
    multiply_gemv(n, k, transposed(p.right), p.left.data, p.left.col_stride, p.dest.data,
                  p.dest.col_stride);
    return;
  }
  // The library routines accumulate, so D starts from zeros; this also gives the k = 0 result.
  for (Index j = 0; j < n; ++j) {
    float* column = p.dest.data + j * p.dest.col_stride;
    for (Index i = 0; i < m; ++i) column[i * p.dest.row_stride] = 0.0f;
  }
  if (k == 0) return;
  accumulate_gemm(m, n, k, p.left, p.right, p.dest);
}

}  // namespace

#define MORVEX_GEMM_CAT2(a, b) a##b
#define MORVEX_GEMM_CAT(a, b) MORVEX_GEMM_CAT2(a, b)

void MORVEX_GEMM_CAT(kernel_, MORVEX_GEMM_ISA)(const GemmProblem& problem) { multiply(problem); }

void MORVEX_GEMM_CAT(batch_kernel_, MORVEX_GEMM_ISA)(const GemvBatch& batch) {
  multiply_batch(batch);
}

bool MORVEX_GEMM_CAT(columns_kernel_, MORVEX_GEMM_ISA)(const GemmProblem& problem,
                                                      const float* left_columns) {
  return multiply_by_columns(problem, left_columns);
}

}  // namespace morvex::gemm::detail
