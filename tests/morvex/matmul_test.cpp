/*
 * Checks matmul against a double precision reference for operands in several memory layouts, then
 * its refusals and its allocations. Operand builds a buffer and a Borrowed tensor over it, and the
 * tests fill and read elements through the tensor's own strides, so one reference loop serves
 * every layout. The refusal tests expect an InternalError with an exact message and untouched
 * memory. The allocation test measures a second call, after the first has done its one-time work.
 */
#include "morvex/tensor/ops/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"

namespace morvex {
namespace {

// How an operand's first two axes (rows, cols) lie in memory.
enum class Layout {
  Row,        // contiguous rank 2
  Col,        // rank 2 viewed column-major (a transposed view)
  ColSlice,   // rank 2, a column window of a wider row-major tensor
  Rank3,      // contiguous [rows, cols, 2]: the first two axes carry strides (2 cols, 2)
  Rank4,      // contiguous [rows, cols, 1, 1]
};

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::Row: return "row";
    case Layout::Col: return "col";
    case Layout::ColSlice: return "colslice";
    case Layout::Rank3: return "rank3";
    case Layout::Rank4: return "rank4";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new layout has no name here.
  return "?";
}

// A Borrowed tensor over a buffer of its own.
struct Operand {
  // The tensor points into this buffer, so it must not be resized once the constructor has run.
  std::vector<float> buffer;
  Tensor t;

  Operand(uint64_t rows, uint64_t cols, Layout layout) {
    const auto r = static_cast<int64_t>(rows), c = static_cast<int64_t>(cols);
    uint64_t ndim = 2;
    // Shapes and strides are aligned to the right: a rank 2 tensor keeps its rows and cols in
    // slots 2 and 3, a rank 4 one in slots 0 and 1. That is why the length below looks at slots 4
    // - ndim and 5 - ndim.
    Shape4 shape{1, 1, rows, cols};
    Strides4 strides{r * c, r * c, c, 1};
    switch (layout) {
      case Layout::Row: break;
      case Layout::Col: strides = {r * c, r * c, 1, r}; break;
      // Five elements lie between the end of one row and the start of the next, so reading the
      // rows as contiguous picks up the wrong elements.
      case Layout::ColSlice: strides = {r * (c + 5), r * (c + 5), c + 5, 1}; break;
      case Layout::Rank3: ndim = 3, shape = {1, rows, cols, 2}, strides = {2 * r * c, 2 * c, 2, 1}; break;
      case Layout::Rank4: ndim = 4, shape = {rows, cols, 1, 1}, strides = {c, 1, 1, 1}; break;
    }
    // Enough elements to reach the last one of the first two axes (and the rest of a rank-3).
    const uint64_t len = rows == 0 || cols == 0
                             ? 1
                             : static_cast<uint64_t>((r - 1) * strides[4 - ndim] +
                                                     (c - 1) * strides[5 - ndim]) + 2;
    // For rank 3 with 5 x 6, the last row and column start at 4 * 12 + 5 * 2 = 58, and the 2 added
    // covers both elements of the last axis, 60 in all. An empty operand gets one element, which
    // avoids a negative reach from r - 1 or c - 1.
    buffer.assign(len, 0.0f);
    t = Tensor(TensorStorage{StorageKind::Borrowed}, buffer.data(), len, ndim, shape, strides);
  }

  // Does no bounds check. For rank 3 it reaches index 0 of the last axis only, so the other half
  // of the buffer is never compared.
  float& at(uint64_t i, uint64_t j) {
    const auto s = t.dim_strides();
    return t.data[static_cast<int64_t>(i) * s[0] + static_cast<int64_t>(j) * s[1]];
  }
};

// One product: a is m x k, b is k x n and out is m x n, each with its own layout.
struct MatmulCase {
  // Becomes the end of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  uint64_t m, k, n;
  Layout a, b, out;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of MatmulCase.
std::ostream& operator<<(std::ostream& os, const MatmulCase& c) {
  return os << c.name << " " << c.m << "x" << c.k << "*" << c.k << "x" << c.n << " a="
            << layout_name(c.a) << " b=" << layout_name(c.b) << " out=" << layout_name(c.out);
}

class MatmulTest : public ::testing::TestWithParam<MatmulCase> {};

TEST_P(MatmulTest, MatchesDoublePrecisionReference) {
  const MatmulCase& c = GetParam();
  // Seeded from the sizes, so a failing case repeats with the same numbers: 2, 3, 4 gives 194 + 39
  // + 4 = 237.
  std::mt19937 rng(static_cast<unsigned>(c.m * 97 + c.k * 13 + c.n));
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Operand a(c.m, c.k, c.a), b(c.k, c.n, c.b), out(c.m, c.n, c.out);
  for (uint64_t i = 0; i < c.m; ++i) {
    for (uint64_t p = 0; p < c.k; ++p) a.at(i, p) = dist(rng);
  }
  for (uint64_t p = 0; p < c.k; ++p) {
    for (uint64_t j = 0; j < c.n; ++j) b.at(p, j) = dist(rng);
  }
  // out is never read: its NaNs must not reach the result.
  for (float& x : out.buffer) x = std::numeric_limits<float>::quiet_NaN();

  matmul(a.t, b.t, out.t);

  for (uint64_t i = 0; i < c.m; ++i) {
    for (uint64_t j = 0; j < c.n; ++j) {
      double sum = 0, magnitude = 0;
      for (uint64_t p = 0; p < c.k; ++p) {
        // The product of two floats is exact in a double, so only the additions round here.
        sum += double(a.at(i, p)) * b.at(p, j);
        magnitude += std::abs(double(a.at(i, p)) * b.at(p, j));
      }
      // Rounding error grows with the sizes of the products, not with a sum in which they may
      // cancel, so the tolerance scales with magnitude. At depth 0 both sums are 0, so matmul must
      // replace the NaNs in out with values within 1e-6 of 0.
      ASSERT_NEAR(out.at(i, j), sum, 1e-6 + 4 * std::numeric_limits<float>::epsilon() * magnitude)
          << "element (" << i << ", " << j << ")";
    }
  }
}

constexpr Layout kRow = Layout::Row;

INSTANTIATE_TEST_SUITE_P(
    Cases, MatmulTest,
    ::testing::Values(
        MatmulCase{"plain", 2, 3, 4, kRow, kRow, kRow},
        MatmulCase{"out_column_major", 2, 3, 4, kRow, kRow, Layout::Col},
        MatmulCase{"transposed_operands", 7, 5, 6, Layout::Col, Layout::Col, kRow},
        MatmulCase{"strided_left", 1, 768, 128, Layout::ColSlice, kRow, kRow},
        MatmulCase{"strided_left_rows", 9, 20, 11, Layout::ColSlice, kRow, Layout::Col},
        MatmulCase{"gates", 1, 512, 1536, kRow, kRow, kRow},
        MatmulCase{"pointwise", 128, 128, 48, kRow, kRow, kRow},
        MatmulCase{"column_result", 6, 4, 1, kRow, kRow, kRow},
        MatmulCase{"depth_zero", 3, 0, 4, kRow, kRow, kRow},
        MatmulCase{"rank3_operands", 5, 6, 7, Layout::Rank3, Layout::Rank3, Layout::Rank3},
        MatmulCase{"rank4_operands", 5, 6, 7, Layout::Rank4, Layout::Rank4, Layout::Rank4},
        MatmulCase{"mixed_ranks", 4, 9, 3, Layout::Rank4, Layout::ColSlice, Layout::Rank3}),
    [](const ::testing::TestParamInfo<MatmulCase>& info) { return std::string(info.param.name); });

// Operands whose record disagrees with the product stop before any element is touched.
TEST(MatmulChecks, StopsOnRankOrReachOutsideLen) {
  std::vector<float> mem(64, 1.0f);
  // Every view lies over the same mem, out included, which works because each call is meant to
  // stop before it writes.
  auto view = [&](uint64_t ndim, Shape4 shape, Strides4 strides, uint64_t len, int64_t at = 0) {
    return Tensor(TensorStorage{StorageKind::Borrowed}, mem.data() + at, len, ndim, shape, strides);
  };
  // The last element is at 1 * 3 + 2 = 5, so a len of 6 just holds it; likewise b ends at 2 * 4 +
  // 3 = 11 and needs 12.
  const Tensor a = view(2, {1, 1, 2, 3}, {6, 6, 3, 1}, 6);
  const Tensor b = view(2, {1, 1, 3, 4}, {12, 12, 4, 1}, 12);
  struct Case {
    const char* what;
    Tensor a, b, out;
    const char* message;
  };
  // Each entry breaks one rule. The short b and out each lack exactly one element. The reversed b
  // starts at mem[11] and goes back to mem[0], so it stays inside mem and yet lies before its data
  // pointer. In the last entry INT64_MAX + 2 does not fit in int64_t, so a reach that wrapped
  // round could pass for a small one.
  Case cases[] = {
      {"rank 1 operand", view(1, {1, 1, 1, 6}, {6, 6, 6, 1}, 6), b.borrow(),
       view(2, {1, 1, 2, 4}, {8, 8, 4, 1}, 8), "matmul operands must have rank 2 to 4, not 1"},
      {"b shorter than k x n", a.borrow(), view(2, {1, 1, 3, 4}, {12, 12, 4, 1}, 11),
       view(2, {1, 1, 2, 4}, {8, 8, 4, 1}, 8),
       "matmul operand b (3 x 4, strides 4, 1) reaches outside its len 11"},
      {"out shorter than m x n", a.borrow(), b.borrow(), view(2, {1, 1, 2, 4}, {8, 8, 4, 1}, 7),
       "matmul operand out (2 x 4, strides 4, 1) reaches outside its len 7"},
      // A reversed view would read before its data pointer, which no len bounds.
      {"reversed b", a.borrow(), view(2, {1, 1, 3, 4}, {-12, -12, -4, -1}, 12, 11),
       view(2, {1, 1, 2, 4}, {8, 8, 4, 1}, 8),
       "matmul operand b (3 x 4, strides -4, -1) reaches outside its len 12"},
      {"overflowing stride", view(2, {1, 1, 2, 3}, {0, 0, INT64_MAX, 1}, 6), b.borrow(),
       view(2, {1, 1, 2, 4}, {8, 8, 4, 1}, 8),
       "matmul operand a (2 x 3, strides 9223372036854775807, 1) reaches outside its len 6"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mem holds only ones, so an element of a finished product, 1 * 1 summed over k 3, would show
    // as a 3.
    const std::vector<float> before = mem;
    try {
      matmul(c.a, c.b, c.out);
      ADD_FAILURE() << "did not stop";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(mem, before) << "wrote before stopping";
  }
}

// A stride along an axis of size 1 is never used, whatever its sign.
TEST(MatmulChecks, IgnoresStridesOfUnitAxes) {
  // The rows of b are {1, 0}, {0, 1} and {2, 2}, so the product is 1 + 0 + 6 = 7 and 0 + 2 + 6 =
  // 8.
  std::vector<float> a_mem{1, 2, 3}, b_mem{1, 0, 0, 1, 2, 2}, out_mem{0, 0};
  const Tensor a(TensorStorage{StorageKind::Borrowed}, a_mem.data(), 3, 2, {1, 1, 1, 3},
                 {-7, -7, -7, 1});
  const Tensor b = Tensor::borrowed(b_mem.data(), 6, {3, 2});
  // An axis of size 1 reaches (1 - 1) * stride = 0, so even INT64_MIN, which cannot be negated,
  // must not get the operand refused.
  Tensor out(TensorStorage{StorageKind::Borrowed}, out_mem.data(), 2, 2, {1, 1, 1, 2},
             {INT64_MIN, INT64_MIN, INT64_MIN, 1});
  matmul(a, b, out);
  EXPECT_EQ(out_mem, (std::vector<float>{7, 8}));
}

TEST(MatmulAllocation, NetworkShapesAllocateNothing) {
  struct Shape {
    uint64_t m, k, n;
    Layout a;
  };
  const Shape shapes[] = {{1, 512, 1536, kRow}, {1, 768, 128, Layout::ColSlice},
                          {128, 128, 8, kRow},  {128, 128, 96, kRow},
                          {3, 481, 32, kRow}};
  for (const Shape& s : shapes) {
    Operand a(s.m, s.k, s.a), b(s.k, s.n, kRow), out(s.m, s.n, kRow);
    matmul(a.t, b.t, out.t);  // the first call picks the kernel
    // Opened after the operands are built and the first call is done, as both may allocate.
    test_support::AllocationScope scope;
    matmul(a.t, b.t, out.t);
    EXPECT_EQ(scope.count(), 0u) << s.m << "x" << s.k << "*" << s.n;
  }
}

}  // namespace
}  // namespace morvex
