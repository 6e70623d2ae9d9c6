/*
 * Checks the in-place arithmetic, the activations, concat and pad against results written out by
 * hand or computed by a plain loop. Operands are packed tensors or strided views over a larger
 * buffer, and views are also checked for leaving their neighbours alone. concat and pad take their
 * output from the part of the arena passed as the last argument, so those tests first build an
 * Arena with capacity there. Bad input is expected to stop, seen either as message text or as
 * InternalError. The last test chains the operations on one arena and counts allocations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvex/arena/arena.h"
#include "morvex/tensor/ops/concat.h"
#include "morvex/tensor/ops/elementwise.h"
#include "morvex/tensor/ops/pad.h"
#include "morvex/tensor/ops/vmath/vmath.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace morvex {
namespace {

using test_support::elements;
using test_support::iota;
using test_support::stop_message;
using test_support::tensor_of;

// NaN compares unequal to itself, so a result expected to be NaN has to be checked with std::isnan
// rather than EXPECT_EQ.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// ---- add_inplace ----

TEST(AddInplace, ContiguousPairsTheFirstMinLenElements) {
  Tensor a = tensor_of({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor b = tensor_of({4}, {10, 20, 30, 40});
  // b runs out after four elements, so 5 and 6 stay as they were. The second call below has the
  // longer operand on the right, and a's remaining elements are ignored.
  add_inplace(a, b);
  EXPECT_EQ(elements(a), (std::vector<float>{11, 22, 33, 44, 5, 6}));
  Tensor c = tensor_of({2}, {1, 1});
  add_inplace(c, a);
  EXPECT_EQ(elements(c), (std::vector<float>{12, 23}));
}

TEST(AddInplace, StridedOperandsPairByRowMajorPosition) {
  Tensor base = Tensor::owned({4, 4});
  iota(base);
  Tensor a = base.slice({{1, 3}, {1, 4}});  // [2, 3]: 5 6 7 / 9 10 11
  Tensor b = tensor_of({3, 2}, {100, 200, 300, 400, 500, 600});
  // The shapes [2, 3] and [3, 2] differ, and elements pair by their place in the walk, not by
  // index: the third of a, 7, meets the third of b, 300, and gives 307.
  add_inplace(a, b);
  EXPECT_EQ(elements(a), (std::vector<float>{105, 206, 307, 409, 510, 611}));
  EXPECT_EQ(base.data[4], 4.0f);  // outside the view
  // Elements 4 and 8 are column 0 of the two rows in the view. A flat run of six from the view's
  // start would cover offsets 5 to 10 and change element 8.
  EXPECT_EQ(base.data[8], 8.0f);

  // A strided b of 8 elements into a contiguous a of 6: the shorter walk ends the sum.
  Tensor src = Tensor::owned({4, 4});
  iota(src);
  Tensor cols = src.slice({{0, SLICE_END}, {0, 2}});  // 0 1 / 4 5 / 8 9 / 12 13
  Tensor sum = Tensor::owned({6});
  add_inplace(sum, cols);
  EXPECT_EQ(elements(sum), (std::vector<float>{0, 1, 4, 5, 8, 9}));
}

TEST(AddInplace, OffsetPastTheSecondOperandStops) {
  float storage[5] = {1, 2, 3, 4, 5};
  // Four elements at stride 2 need offsets up to 6, beyond len 5.
  Tensor b(TensorStorage{StorageKind::Borrowed}, storage, 5, 1, {1, 1, 1, 4}, {0, 0, 0, 2});
  Tensor a = Tensor::owned({4});
  // Offsets 0, 2 and 4 are inside; the fourth element would be read at 6, past the five floats
  // that exist, so the walk has to stop before that read.
  EXPECT_THROW(add_inplace(a, b), InternalError);
}

// ---- relu_inplace / tanh_inplace / sigmoid_inplace ----

TEST(ReluInplace, ClampsNegativesAndNaNToZero) {
  Tensor t = tensor_of({7}, {-0.5f, 0.0f, 2.0f, NaN, -0.0f, -Inf, Inf});
  relu_inplace(t);
  const std::vector<float> got = elements(t);
  const std::vector<float> want{0, 0, 2, 0, 0, 0, Inf};
  EXPECT_EQ(got, want);
  // The vector comparison above treats -0 and +0 as equal, so the sign of the result for -0 needs
  // its own check.
  EXPECT_FALSE(std::signbit(got[4]));
}

TEST(ReluInplace, StridedViewChangesOnlyItsElements) {
  Tensor base = tensor_of({2, 3}, {-1, -2, -3, -4, -5, -6});
  // Column 1 of both rows, two elements that lie 3 apart in base; the other negatives must
  // survive.
  Tensor view = base.slice({{0, SLICE_END}, {1, 2}});
  relu_inplace(view);
  EXPECT_EQ(elements(base), (std::vector<float>{-1, 0, -3, -4, 0, -6}));
}

// The activations are the array functions' results element for element, whether the tensor
// is contiguous or a strided view (whose other elements stay as they were).
TEST(ActivationInplace, ContiguousAndStridedTensorsGiveTheArrayResults) {
  struct Case {
    const char* name;
    void (*inplace)(Tensor&);
    // Takes output, input and count, unlike the in-place form, so the inputs stay intact for both
    // tensors.
    void (*array)(float*, const float*, std::size_t);
  };
  const Case cases[] = {{"tanh", tanh_inplace, vmath::tanh},
                        {"sigmoid", sigmoid_inplace, vmath::sigmoid}};
  // Covers both zeros, the infinities, NaN, a tiny value and 88 and 89, which lie on either side
  // of the point (about 88.7) where exp overflows a float. The count of 16 must match the [2, 8]
  // and [8, 2] shapes below.
  const std::vector<float> inputs{0.0f,  -0.0f, 1.0f, -1.0f, 0.5f, -3.25f, 9.0f, 20.0f,
                                  88.0f, 89.0f, -89.0f, 1000.0f, -Inf, Inf, NaN, 1e-30f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> want(inputs.size());
    c.array(want.data(), inputs.data(), inputs.size());
    Tensor t = tensor_of({2, 8}, inputs);
    c.inplace(t);
    // The same [8, 2] on every other element of a buffer: a view with no unit stride.
    std::vector<float> storage(2 * inputs.size());
    // Element (r, c) of the view is at 4r + 2c, which is 2i for i = 2r + c: input 5 is (2, 1) and
    // sits at 10. The odd positions keep their initial zero.
    for (size_t i = 0; i < inputs.size(); ++i) storage[2 * i] = inputs[i];
    Tensor view(TensorStorage{StorageKind::Borrowed}, storage.data(), storage.size(), 2,
                {1, 1, 8, 2}, {0, 0, 4, 2});
    c.inplace(view);
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (float got : {t.data[i], storage[2 * i]}) {
        // Equal values must also agree in sign, which tells -0 from +0; unequal ones pass only
        // when both are NaN.
        EXPECT_TRUE(got == want[i] ? std::signbit(got) == std::signbit(want[i])
                                   : std::isnan(got) && std::isnan(want[i]))
            << inputs[i] << ": " << got << " instead of " << want[i];
      }
      // A sigmoid applied to a gap would turn its 0 into 0.5.
      EXPECT_EQ(storage[2 * i + 1], 0.0f);
    }
  }
}

// ---- concat ----

struct ConcatCase {
  const char* name;
  Dims a, b;
  // Counts within the tensor's own rank, while shape below is right-aligned in four slots. Axis 1
  // of a rank 2 tensor is slot 4 - 2 + 1 = 3, so joining {2, 3} and {2, 5} there gives 3 + 5 = 8
  // in the last slot.
  uint64_t axis;
  Shape4 shape;
  std::vector<float> want;  // a counts from 0, b from 100
};
void PrintTo(const ConcatCase& c, std::ostream* os) { *os << c.name; }

class Concat : public testing::TestWithParam<ConcatCase> {};

TEST_P(Concat, StackFormJoinsAlongTheAxis) {
  const ConcatCase& c = GetParam();
  Arena arena(0, 4096, 0);
  Tensor a = Tensor::owned(c.a);
  Tensor b = Tensor::owned(c.b);
  iota(a);
  iota(b, 100);
  const Tensor* inputs[] = {&a, &b};
  Tensor out = concat(inputs, c.axis, arena.stack);
  EXPECT_EQ(out.storage.kind, StorageKind::Stack);
  EXPECT_EQ(out.ndim, c.a.size());
  EXPECT_EQ(out.shape, c.shape);
  EXPECT_EQ(elements(out), c.want);
}

// Joining on an inner axis alternates between the inputs: rank3_middle_axis takes one row of a,
// two rows of b, then the same again for the second item. An input with extent 0 on the axis adds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Concat,
    testing::Values(
        ConcatCase{"rows_2x3_2x5_axis1", {2, 3}, {2, 5}, 1, {1, 1, 2, 8},
                   {0, 1, 2, 100, 101, 102, 103, 104, 3, 4, 5, 105, 106, 107, 108, 109}},
        ConcatCase{"whole_2x3_1x3_axis0", {2, 3}, {1, 3}, 0, {1, 1, 3, 3},
                   {0, 1, 2, 3, 4, 5, 100, 101, 102}},
        ConcatCase{"rank4_axis2", {1, 1, 2, 2}, {1, 1, 1, 2}, 2, {1, 1, 3, 2},
                   {0, 1, 2, 3, 100, 101}},
        ConcatCase{"rank3_middle_axis", {2, 1, 2}, {2, 2, 2}, 1, {1, 2, 3, 2},
                   {0, 1, 100, 101, 102, 103, 2, 3, 104, 105, 106, 107}},
        ConcatCase{"empty_second", {2, 2}, {2, 0}, 1, {1, 1, 2, 2}, {0, 1, 2, 3}}),
    [](const testing::TestParamInfo<ConcatCase>& info) { return info.param.name; });

TEST(ConcatHeap, JoinsAlongTheLastAxisOfTheFirstInput) {
  Arena arena(0, 0, 4096);
  Tensor a = tensor_of({1, 2, 2}, {1, 2, 3, 4});
  Tensor b = tensor_of({1, 2, 1}, {5, 6});
  Tensor c = tensor_of({1, 2, 3}, {7, 8, 9, 10, 11, 12});
  const Tensor* inputs[] = {&a, &b, &c};
  // This form has no axis argument and joins on the last axis, 2 + 1 + 3 = 6. The first output row
  // is 1 2 from a, 5 from b and 7 8 9 from c.
  Tensor out = concat(inputs, arena.heap);
  EXPECT_EQ(out.storage.kind, StorageKind::Heap);
  EXPECT_EQ(out.shape, (Shape4{1, 1, 2, 6}));
  EXPECT_EQ(out.strides, (Strides4{12, 12, 6, 1}));
  EXPECT_EQ(elements(out), (std::vector<float>{1, 2, 5, 7, 8, 9, 3, 4, 6, 10, 11, 12}));
  EXPECT_EQ(a.storage.kind, StorageKind::Owned);  // inputs are not released
}

TEST(ConcatFailure, BadInputsStop) {
  Arena arena(0, 4096, 4096);
  Tensor a = Tensor::owned({2, 3});
  Tensor r1 = Tensor::owned({6});
  const Tensor* none[] = {nullptr};
  // C++ has no arrays of length zero, so the array holds one null pointer and the span's length of
  // 0 makes the list empty.
  EXPECT_EQ(stop_message([&] { concat(std::span<const Tensor* const>(none, 0), arena.heap); }),
            "concat needs at least one input");
  // Axis 1 exists in the first input but not in the second, so the check has to look at each
  // input's rank and not just the first one's.
  const Tensor* mixed[] = {&a, &r1};
  EXPECT_EQ(stop_message([&] { concat(mixed, 1, arena.stack); }),
            "concat axis 1 is out of range for rank 1");
  // The stopped call must leave nothing on the stack.
  EXPECT_EQ(arena.stack.top(), 0u);

  // An input whose len is shorter than its shape says: the read is bounds-checked.
  Tensor shortened = a.borrow();
  shortened.len = 5;
  const Tensor* pair[] = {&a, &shortened};
  EXPECT_THROW(concat(pair, 0, arena.stack), InternalError);
}

// ---- pad ----

struct PadCase {
  const char* name;
  Dims in;
  // The order is left, right, top, bottom. {2, 1, 1, 2} turns planes of 2 by 3 into (1 + 2 + 2) by
  // (2 + 3 + 1), that is 5 by 6.
  PadSpec spec;
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class Pad : public testing::TestWithParam<PadCase> {};

TEST_P(Pad, PlacesRowsAndZeroesTheBorder) {
  const PadCase& c = GetParam();
  Arena arena(0, 8192, 0);
  Tensor in = Tensor::owned(c.in);
  // Counting from 1 keeps zero out of the input, so a border zero cannot be mistaken for a copied
  // element.
  iota(in, 1);
  // Dirty the arena first so that every zero must be written by pad.
  Tensor junk = arena.stack.alloc_tensor({1024});
  for (uint64_t i = 0; i < junk.len; ++i) junk.data[i] = -7;
  // Released before the call so that pad's output can land on the -7s.
  junk.release();

  Tensor out = pad(in, c.spec, arena.stack);
  ASSERT_EQ(out.ndim, in.ndim);
  // Shapes are right-aligned, so slots 2 and 3 are rows and columns for rank 2 inputs too, and the
  // leading slots are 1.
  const uint64_t H = in.shape[2], W = in.shape[3];
  const uint64_t OH = H + c.spec.top + c.spec.bottom, OW = W + c.spec.left + c.spec.right;
  EXPECT_EQ(out.shape, (Shape4{in.shape[0], in.shape[1], OH, OW}));
  for (uint64_t p = 0; p < in.shape[0] * in.shape[1]; ++p)
    for (uint64_t r = 0; r < OH; ++r)
      for (uint64_t col = 0; col < OW; ++col) {
        const bool inside = r >= c.spec.top && r < c.spec.top + H && col >= c.spec.left &&
                            col < c.spec.left + W;
        const float want =
            inside ? in.data[(p * H + r - c.spec.top) * W + col - c.spec.left] : 0.0f;
        // In all_four_two_planes, plane 1, row 1, column 2 is output index (1 * 5 + 1) * 6 + 2 =
        // 38 and must hold input index (1 * 2 + 1 - 1) * 3 + 0 = 6, whose value is 7.
        ASSERT_EQ(out.data[(p * OH + r) * OW + col], want) << p << " " << r << " " << col;
      }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pad,
    testing::Values(PadCase{"sides_1_1", {1, 2, 3}, {1, 1, 0, 0}},
                    PadCase{"top_row", {1, 2, 3}, {0, 0, 1, 0}},
                    PadCase{"left_only", {2, 3}, {2, 0, 0, 0}},
                    PadCase{"all_four_two_planes", {2, 2, 2, 3}, {2, 1, 1, 2}},
                    PadCase{"nothing", {3, 4}, {0, 0, 0, 0}},
                    PadCase{"bottom_rank4", {1, 1, 2, 2}, {0, 0, 0, 3}}),
    [](const testing::TestParamInfo<PadCase>& info) { return info.param.name; });

TEST(PadFailure, VerticalPaddingOfARankOneTensorStops) {
  Arena arena(0, 4096, 0);
  Tensor v = Tensor::owned({4});
  // A rank 1 tensor has no row axis, so one row on top cannot be expressed in its rank.
  EXPECT_THROW(pad(v, {0, 0, 1, 0}, arena.stack), InternalError);
}

// ---- no heap use once the arena exists ----

TEST(TensorOpsAllocation, NoHeapAllocationAfterTheArenaExists) {
  Arena arena(1024, 64 * 1024, 64 * 1024);
  float weights[6 * 8] = {};
  for (int i = 0; i < 48; ++i) weights[i] = 0.01f * static_cast<float>(i - 24);

  // Counting starts after the arena has been built. arena.heap hands out memory from the arena, so
  // its tensors must not show up in the count.
  test_support::AllocationScope scope;
  {
    Tensor w = Tensor::borrowed(weights, 48, {1, 1, 6, 8});
    Tensor state = arena.state.alloc_tensor({1, 1, 8});
    Tensor x = arena.stack.alloc_tensor({1, 1, 6, 8});
    x.copy_from(w.slice({{0, 1}, {0, 1}, {0, SLICE_END}, {1, 7}}));
    Tensor p = x.permute(arena.stack, {0, 1, 3, 2});
    Tensor window = p.slice({{0, 1}, {0, 1}, {0, SLICE_END}, {1, 4}});
    Tensor c = window.to_contiguous(arena.stack);
    Tensor t = arena.heap.alloc_tensor({1, 1, 8, 3});
    transpose(c, t);
    Tensor m = arena.heap.alloc_tensor({3, 8});
    // A rank 2 view of c's memory, so that this call swaps 8 by 3 into 3 by 8; the rank 4 call
    // above exchanges two axes of extent 1 and keeps the element order.
    transpose(Tensor::borrowed(c.data, c.len, {8, 3}), m);
    add_inplace(t, c);
    add_inplace(t, m);
    relu_inplace(t);
    tanh_inplace(c);
    // The same tensor may be listed twice, since concat only reads its inputs. Axis 2 then gives
    // 16 rows of 3, and the heap form gives 8 rows of 6.
    const Tensor* parts[] = {&c, &c};
    Tensor joined = concat(parts, 2, arena.stack);
    Tensor wide = concat(parts, arena.heap);
    Tensor padded = pad(joined, {1, 1, 1, 0}, arena.stack);
    Tensor flat = arena.stack.alloc_tensor({3, 8});
    flat.unsqueeze();
    add_inplace(state, flat);
    // Tensors go back in the reverse of the order in which they were taken, on the stack and on
    // the heap alike.
    padded.release();
    wide.release();
    joined.release();
    m.release();
    t.release();
    c.release();
    p.release();
    x.release();
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(arena.stack.top(), 0u);
  EXPECT_EQ(arena.heap.used(), 0u);
  // Shows that the stack was really used, so the zeros above do not come from operations that did
  // nothing.
  EXPECT_GT(arena.stack.peak(), 0u);
}

}  // namespace
}  // namespace morvex
