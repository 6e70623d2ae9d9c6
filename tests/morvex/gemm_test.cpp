#include "morvex/tensor/ops/gemm/gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "morvex/error/error.h"
#include "support/alloc_counter.h"

namespace morvex::gemm {
namespace {

// How a matrix lies in its buffer.
enum class Layout {
  RowMajor,
  ColMajor,
  RowPadded,     // row-major, rows further apart than their length (a column slice)
  ColPadded,     // column-major with padded columns
  RowsReversed,  // row-major viewed bottom-up: negative row stride
  Reversed,      // row-major viewed backwards on both axes
  ColsReversed,  // column-major viewed right-to-left
  Strided,       // no unit stride at all
};

constexpr Layout kAllLayouts[] = {Layout::RowMajor,     Layout::ColMajor, Layout::RowPadded,
                                  Layout::ColPadded,    Layout::RowsReversed,
                                  Layout::Reversed,     Layout::ColsReversed, Layout::Strided};

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::RowMajor: return "row";
    case Layout::ColMajor: return "col";
    case Layout::RowPadded: return "rowpad";
    case Layout::ColPadded: return "colpad";
    case Layout::RowsReversed: return "rowsrev";
    case Layout::Reversed: return "rev";
    case Layout::ColsReversed: return "colsrev";
    case Layout::Strided: return "strided";
  }
  return "?";
}

constexpr float kSentinel = 12345.0f;
constexpr std::ptrdiff_t kGuard = 8;

// A rows x cols matrix in a buffer with guard elements around the part it spans.
struct TestMatrix {
  std::vector<float> buffer;
  float* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;

  TestMatrix(std::size_t r, std::size_t c, Layout layout) : rows(r), cols(c) {
    const auto rr = static_cast<std::ptrdiff_t>(r);
    const auto cc = static_cast<std::ptrdiff_t>(c);
    switch (layout) {
      case Layout::RowMajor: row_stride = cc, col_stride = 1; break;
      case Layout::ColMajor: row_stride = 1, col_stride = rr; break;
      case Layout::RowPadded: row_stride = cc + 3, col_stride = 1; break;
      case Layout::ColPadded: row_stride = 1, col_stride = rr + 2; break;
      case Layout::RowsReversed: row_stride = -cc, col_stride = 1; break;
      case Layout::Reversed: row_stride = -cc, col_stride = -1; break;
      case Layout::ColsReversed: row_stride = 1, col_stride = -rr; break;
      case Layout::Strided: row_stride = 2 * cc + 1, col_stride = 2; break;
    }
    std::ptrdiff_t lo = 0, hi = 0;
    if (r > 0 && c > 0) {
      lo = std::min<std::ptrdiff_t>(0, (rr - 1) * row_stride) +
           std::min<std::ptrdiff_t>(0, (cc - 1) * col_stride);
      hi = std::max<std::ptrdiff_t>(0, (rr - 1) * row_stride) +
           std::max<std::ptrdiff_t>(0, (cc - 1) * col_stride);
    }
    buffer.assign(static_cast<std::size_t>(hi - lo + 1 + 2 * kGuard), kSentinel);
    data = buffer.data() + kGuard - lo;
  }

  float& at(std::size_t i, std::size_t j) {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  template <typename Gen>
  void fill(Gen next) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) at(i, j) = next();
    }
  }
  void fill_random(std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    fill([&] { return dist(rng); });
  }
  ConstMatrixRef cref() const { return {data, row_stride, col_stride}; }
  MatrixRef ref() { return {data, row_stride, col_stride}; }
  // Elements of the buffer the matrix does not cover, which must stay untouched.
  std::size_t touched_outside() {
    std::vector<bool> inside(buffer.size(), false);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) inside[static_cast<std::size_t>(&at(i, j) - buffer.data())] = true;
    }
    std::size_t count = 0;
    for (std::size_t e = 0; e < buffer.size(); ++e) count += !inside[e] && buffer[e] != kSentinel;
    return count;
  }
};

struct Layouts {
  Layout left, right, dest;
};

std::ostream& operator<<(std::ostream& os, const Layouts& l) {
  return os << "L=" << layout_name(l.left) << " R=" << layout_name(l.right)
            << " D=" << layout_name(l.dest);
}

// One shape, multiplied in each of a list of layouts.
struct GemmCase {
  const char* name;
  std::size_t m, n, k;
  std::vector<Layouts> layouts;
};

std::ostream& operator<<(std::ostream& os, const GemmCase& c) {
  return os << c.name << " " << c.m << "x" << c.k << "*" << c.k << "x" << c.n;
}

// Every combination of the layouts given for each operand.
std::vector<Layouts> combinations(const std::vector<Layout>& lefts,
                                  const std::vector<Layout>& rights,
                                  const std::vector<Layout>& dests) {
  std::vector<Layouts> all;
  for (Layout l : lefts) {
    for (Layout r : rights) {
      for (Layout d : dests) all.push_back({l, r, d});
    }
  }
  return all;
}

std::vector<Layouts> every_layout() {
  const std::vector<Layout> all(std::begin(kAllLayouts), std::end(kAllLayouts));
  return combinations(all, all, all);
}

std::vector<GemmCase> all_cases() {
  constexpr Layout kRow = Layout::RowMajor;
  constexpr Layout kCol = Layout::ColMajor;
  std::vector<GemmCase> cases = {
      {"matrix", 5, 7, 3, every_layout()},
      {"row_vector", 1, 9, 4, every_layout()},
      {"column_vector", 6, 1, 5, every_layout()},
      {"dot", 1, 1, 6, every_layout()},
      {"depth_one", 4, 3, 1, every_layout()},
      {"depth_zero", 3, 4, 0, every_layout()},
      {"empty", 0, 3, 2, every_layout()},
      {"several_micro_panels", 13, 50, 33, every_layout()},
  };
  // Beyond one packing block (48 rows, 32 columns, depth 256), every destination layout.
  GemmCase blocked{"blocked", 100, 70, 300, {}};
  for (Layout d : kAllLayouts) {
    blocked.layouts.push_back({kRow, kRow, d});
    blocked.layouts.push_back({Layout::ColMajor, Layout::RowPadded, d});
  }
  cases.push_back(blocked);
  // Small products are taken without packing, in panels of 2w, w, w/2, ..., 1 rows (w floats to
  // a vector) and tiles of 8 or 6 columns, then 4, 2, 1 or 3, 1. 63 rows and 23 columns need
  // every panel and tile of each build; the two cases give them in both orientations, since
  // the path runs its vectors along D's columns or, for some layouts, along its rows.
  cases.push_back({"direct_tiles", 63, 23, 37, every_layout()});
  cases.push_back({"direct_tiles", 23, 63, 37, every_layout()});
  // Either side of the largest row count the direct path takes.
  for (std::size_t m : {127, 128}) {
    cases.push_back({"direct_rows", m, 9, 8,
                     {{kCol, kCol, kCol}, {Layout::ColPadded, kRow, Layout::ColsReversed}}});
  }
  // A matrix times a vector with L's columns contiguous keeps a block of rows in registers over
  // all k columns: blocks of 256, 96 or 48 rows (16-, 8- and 4-float vectors), then at most one
  // of each narrower power of two. 511, 191 and 63 rows take every block size of every build,
  // 768 whole blocks only. Columns are prefetched 6 ahead: depths 6, 7 and 37 take none, one
  // and many. L's columns may be padded or reversed and x and y run at any stride; a row of D
  // comes to the same path through D^T = R^T L^T.
  const auto gemv_layouts =
      combinations({kCol, Layout::ColPadded, Layout::ColsReversed},
                   {kRow, Layout::RowsReversed, Layout::Strided},
                   {kRow, Layout::RowPadded, Layout::RowsReversed, Layout::Strided});
  const auto gemv_row_layouts =
      combinations({kRow, Layout::Reversed, Layout::Strided},
                   {kRow, Layout::RowPadded, Layout::RowsReversed},
                   {kRow, Layout::ColPadded, Layout::ColsReversed, Layout::Strided});
  for (std::size_t m : {511, 191, 63, 768}) {
    for (std::size_t k : {6, 7, 37}) {
      cases.push_back({"gemv", m, 1, k, gemv_layouts});
      cases.push_back({"gemv_row", 1, m, k, gemv_row_layouts});
    }
  }
  // The network's products: a row times weights (plain and strided), pointwise convolutions,
  // feature mixing.
  cases.push_back({"gates", 1, 1536, 512, {{kRow, kRow, kRow}}});
  cases.push_back({"grouped", 1, 128, 768, {{Layout::RowPadded, kRow, kRow}}});
  for (std::size_t p : {8, 16, 32, 48, 96}) cases.push_back({"pointwise", 128, p, 128, {{kRow, kRow, kRow}}});
  cases.push_back({"features", 3, 32, 481, {{kRow, kRow, kRow}}});
  // Convolutions as the kernel receives them from matmul (positions x out channels, depth in
  // channels x taps): the input stage, pointwise, grouped and feature products.
  struct Shape {
    std::size_t m, n, k;
  };
  for (Shape s : {Shape{32, 64, 9}, Shape{8, 64, 64}, Shape{16, 128, 64}, Shape{96, 64, 64},
                  Shape{96, 5, 32}, Shape{32, 3, 481}, Shape{96, 128, 128}}) {
    cases.push_back({"conv", s.m, s.n, s.k, {{kCol, kCol, kCol}}});
  }
  return cases;
}

// Checks every supported kernel on `c` in layouts `l` against a double-precision reference.
void check_case(const GemmCase& c, const Layouts& l, std::mt19937& rng) {
  TestMatrix left(c.m, c.k, l.left), right(c.k, c.n, l.right);
  left.fill_random(rng);
  right.fill_random(rng);

  std::vector<double> expected(c.m * c.n), tolerance(c.m * c.n);
  for (std::size_t i = 0; i < c.m; ++i) {
    for (std::size_t j = 0; j < c.n; ++j) {
      double sum = 0, magnitude = 0;
      for (std::size_t p = 0; p < c.k; ++p) {
        sum += double(left.at(i, p)) * right.at(p, j);
        magnitude += std::abs(double(left.at(i, p)) * right.at(p, j));
      }
      expected[i * c.n + j] = sum;
      tolerance[i * c.n + j] = 1e-6 + 4 * std::numeric_limits<float>::epsilon() * magnitude;
    }
  }

  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    SCOPED_TRACE(isa_name(isa));
    TestMatrix dest(c.m, c.n, l.dest);
    // The destination is never read: NaNs in it must not reach the result.
    dest.fill([] { return std::numeric_limits<float>::quiet_NaN(); });
    sgemm(isa, {c.m, c.n, c.k, left.cref(), right.cref(), dest.ref()});
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.m; ++i) {
      for (std::size_t j = 0; j < c.n; ++j) {
        const double got = dest.at(i, j);
        if (!(std::abs(got - expected[i * c.n + j]) <= tolerance[i * c.n + j]) && wrong++ < 3) {
          ADD_FAILURE() << "element (" << i << ", " << j << "): " << got << " instead of "
                        << expected[i * c.n + j];
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(dest.touched_outside(), 0u) << "wrote outside the destination";
  }
}

class GemmTest : public ::testing::TestWithParam<GemmCase> {};

TEST_P(GemmTest, EveryKernelMatchesDoublePrecisionReference) {
  const GemmCase& c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.m * 131 + c.n * 17 + c.k));
  for (const Layouts& l : c.layouts) {
    SCOPED_TRACE(::testing::PrintToString(l));
    check_case(c, l, rng);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GemmTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<GemmCase>& info) {
                           const GemmCase& c = info.param;
                           return std::string(c.name) + "_" + std::to_string(c.m) + "x" +
                                  std::to_string(c.k) + "x" + std::to_string(c.n);
                         });

TEST(GemmDispatch, ActiveKernelIsTheBestSupported) {
  Isa best = Isa::Baseline;
  for (Isa isa : kAllIsas) {
    if (isa_supported(isa)) best = isa;
  }
  EXPECT_EQ(active_isa(), best);
  EXPECT_TRUE(isa_supported(Isa::Baseline));
}

TEST(GemmDispatch, UnsupportedKernelStops) {
  for (Isa isa : kAllIsas) {
    if (isa_supported(isa)) continue;
    TestMatrix a(2, 2, Layout::RowMajor), b(2, 2, Layout::RowMajor), d(2, 2, Layout::RowMajor);
    EXPECT_THROW(sgemm(isa, {2, 2, 2, a.cref(), b.cref(), d.ref()}), InternalError);
  }
}

// Every element sums its k products in order, in the matrix-vector path as in the small-matrix
// one, so a column multiplied alone has the same bits as beside others: a layer run one step at
// a time matches one run over several steps. The depths reach past any blocking of k.
TEST(GemmOrder, AColumnAloneEqualsItsPlaceInAWiderProduct) {
  std::mt19937 rng(11);
  for (std::size_t m : {32, 120}) {
    for (std::size_t k : {7, 300}) {
      TestMatrix left(m, k, Layout::ColMajor), right(k, 2, Layout::ColMajor);
      left.fill_random(rng);
      right.fill_random(rng);
      for (Isa isa : kAllIsas) {
        if (!isa_supported(isa)) continue;
        TestMatrix alone(m, 1, Layout::ColMajor), wide(m, 2, Layout::ColMajor);
        sgemm(isa, {m, 1, k, left.cref(), right.cref(), alone.ref()});
        sgemm(isa, {m, 2, k, left.cref(), right.cref(), wide.ref()});
        std::size_t differ = 0;
        for (std::size_t i = 0; i < m; ++i) differ += alone.at(i, 0) != wide.at(i, 0);
        EXPECT_EQ(differ, 0u) << isa_name(isa) << " " << m << "x" << k;
      }
    }
  }
}

// A left operand also given column by column, as a convolution holds its weights: where the
// kernel takes the product (D's rows shorter than a vector, L's columns two or more), every
// element has the bits of the same build's sgemm, which sums the same products in the same
// order; elsewhere the destination is left alone for the caller's sgemm. The shapes reach
// every panel and tile of each build, odd sizes, a depth of one and both sides of each limit;
// rows of L that are all -0 or all +0 show that a sum starts from its first product.
TEST(GemmByColumns, TakenProductsMatchTheSameBuildsSgemmBitForBit) {
  struct Shape {
    std::size_t m, n, k;
  };
  const Shape shapes[] = {{64, 8, 64},  {128, 8, 64}, {127, 15, 37}, {67, 3, 33}, {33, 2, 1},
                          {200, 5, 17}, {31, 3, 8},   {40, 3, 7},    {64, 16, 64}, {64, 96, 9},
                          {64, 1, 64},  {5, 3, 32},   {64, 4, 0},    {0, 4, 4}};
  std::mt19937 rng(5);
  std::size_t taken[std::size(kAllIsas)] = {};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.k) + "*" + std::to_string(s.n));
    // L as a weight slice of a convolution: rows padded, columns contiguous.
    TestMatrix left(s.m, s.k, Layout::RowPadded), right(s.k, s.n, Layout::RowMajor);
    left.fill_random(rng);
    right.fill_random(rng);
    for (std::size_t p = 0; p < s.k && s.m > 1; ++p) left.at(0, p) = -0.0f, left.at(1, p) = 0.0f;
    std::vector<float> columns(s.m * s.k);
    for (std::size_t i = 0; i < s.m; ++i) {
      for (std::size_t p = 0; p < s.k; ++p) columns[p * s.m + i] = left.at(i, p);
    }
    for (Isa isa : kAllIsas) {
      if (!isa_supported(isa)) continue;
      SCOPED_TRACE(isa_name(isa));
      TestMatrix want(s.m, s.n, Layout::RowPadded), got(s.m, s.n, Layout::RowPadded);
      sgemm(isa, {s.m, s.n, s.k, left.cref(), right.cref(), want.ref()});
      if (!sgemm_by_columns(isa, {s.m, s.n, s.k, left.cref(), right.cref(), got.ref()},
                            columns.data())) {
        EXPECT_EQ(std::count(got.buffer.begin(), got.buffer.end(), kSentinel),
                  static_cast<std::ptrdiff_t>(got.buffer.size()))
            << "declined, yet wrote";
        continue;
      }
      ++taken[static_cast<std::size_t>(isa)];
      std::size_t differ = 0;
      for (std::size_t i = 0; i < s.m; ++i) {
        for (std::size_t j = 0; j < s.n; ++j) {
          differ += std::bit_cast<std::uint32_t>(got.at(i, j)) !=
                    std::bit_cast<std::uint32_t>(want.at(i, j));
        }
      }
      EXPECT_EQ(differ, 0u);
      EXPECT_EQ(got.touched_outside(), 0u) << "wrote outside the destination";
    }
  }
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    EXPECT_GE(taken[static_cast<std::size_t>(isa)], 4u) << isa_name(isa);
  }
}

// A batch of matrix-vector products: every element has the bits of the same build's sgemm of
// its product alone, for batches shorter and longer than the products a call takes together,
// heights that reach every block width (and a remainder), depths of one and two, strided x and
// y, and columns of A that are all -0 or all +0 (a sum starts from +0 in both). Nothing
// outside the outputs is written, and nothing is allocated.
TEST(GemvBatch, EveryProductMatchesTheSameBuildsSgemmBitForBit) {
  struct Shape {
    std::size_t count, m, k;
  };
  const Shape shapes[] = {{8, 64, 384}, {8, 32, 128}, {8, 120, 32}, {8, 64, 32}, {3, 64, 40},
                          {5, 7, 9},    {2, 300, 17}, {1, 64, 64},  {6, 2, 5},   {4, 33, 1},
                          {4, 1, 20},   {3, 16, 2},   {2, 48, 0},   {0, 8, 8}};
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.count) + " x " + std::to_string(s.m) + "x" + std::to_string(s.k));
    for (std::ptrdiff_t stride : {1, 3}) {
      const std::size_t ac = s.m + 5;  // columns further apart than their length
      std::vector<float> weights(s.count * ac * (s.k + 1));
      std::vector<float> inputs(s.count * (s.k + 1) * stride);
      for (float& v : weights) v = dist(rng);
      for (float& v : inputs) v = dist(rng);
      std::vector<const float*> a(s.count), x(s.count);
      for (std::size_t g = 0; g < s.count; ++g) {
        a[g] = weights.data() + g * ac * (s.k + 1);
        x[g] = inputs.data() + g * (s.k + 1) * stride;
      }
      if (s.count > 0 && s.m > 1) {
        for (std::size_t p = 0; p < s.k; ++p) {
          weights[p * ac] = -0.0f;
          weights[p * ac + 1] = 0.0f;
        }
      }
      const std::size_t span = s.m == 0 ? 0 : (s.m - 1) * stride + 1;
      for (Isa isa : kAllIsas) {
        if (!isa_supported(isa)) continue;
        SCOPED_TRACE(isa_name(isa));
        std::vector<float> got(s.count * span + 2 * kGuard, kSentinel);
        std::vector<float> want(got.size(), kSentinel);
        std::vector<float*> y(s.count);
        for (std::size_t g = 0; g < s.count; ++g) {
          y[g] = got.data() + kGuard + g * span;
          float* w = want.data() + kGuard + g * span;
          sgemm(isa, {s.m, 1, s.k, {a[g], 1, static_cast<std::ptrdiff_t>(ac)}, {x[g], stride, 1},
                      {w, stride, 1}});
        }
        test_support::AllocationScope scope;
        sgemv_batch(isa, {s.count, s.m, s.k, a.data(), static_cast<std::ptrdiff_t>(ac), x.data(),
                          stride, y.data(), stride});
        EXPECT_EQ(scope.count(), 0u);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
          differ += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]);
        }
        EXPECT_EQ(differ, 0u);
      }
    }
  }
}

TEST(GemmAllocation, NetworkShapesAllocateNothing) {
  struct Shape {
    std::size_t m, n, k;
    Layout left;
  };
  const Shape shapes[] = {{1, 1536, 512, Layout::RowMajor}, {1, 768, 256, Layout::RowMajor},
                          {1, 128, 768, Layout::RowPadded},
                          {128, 8, 128, Layout::RowMajor},  {128, 96, 128, Layout::RowMajor},
                          {3, 32, 481, Layout::RowMajor},   {100, 70, 300, Layout::RowMajor}};
  std::mt19937 rng(7);
  for (const Shape& s : shapes) {
    TestMatrix left(s.m, s.k, s.left), right(s.k, s.n, Layout::RowMajor),
        dest(s.m, s.n, Layout::RowMajor);
    left.fill_random(rng);
    right.fill_random(rng);
    const GemmProblem problem{s.m, s.n, s.k, left.cref(), right.cref(), dest.ref()};
    sgemm(problem);  // the first call picks the kernel
    for (Isa isa : kAllIsas) {
      if (!isa_supported(isa)) continue;
      test_support::AllocationScope scope;
      sgemm(isa, problem);
      sgemm(problem);
      EXPECT_EQ(scope.count(), 0u) << isa_name(isa) << " " << s.m << "x" << s.k << "*" << s.n;
    }
  }
}

}  // namespace
}  // namespace morvex::gemm
