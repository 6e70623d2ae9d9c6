/*
 * Exercises the tensor type's layout rules through slicing, permuting, transposing, copying and
 * releasing. Shapes and strides are right-aligned in four slots, so a rank-2 tensor uses slots 2
 * and 3. Many cases fill a source with iota, which makes an element's value equal its index, then
 * take a view or rearrangement of it and compare values or offsets worked out by hand or by a
 * plain index loop. Misuse is checked through InternalError or the exact stop message.
 */
#include "morvex/tensor/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morvex/arena/arena.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace morvex {
namespace {

using test_support::at;
using test_support::elements;
using test_support::iota;
using test_support::stop_message;

class TensorTest : public testing::Test {
 protected:
  // The tests on this fixture allocate from the stack and heap parts alone, so the first size can
  // be zero.
  Arena arena{0, 64 * 1024, 64 * 1024};
};

TEST(TensorShape, ShapeTailAndContiguousStrides) {
  const Shape4 shape{2, 3, 4, 5};
  EXPECT_EQ(shape_tail(shape, 2).size(), 2u);
  EXPECT_EQ(shape_tail(shape, 2)[0], 4u);
  EXPECT_EQ(shape_tail(shape, 0).size(), 0u);
  EXPECT_EQ(contiguous_strides(shape), (Strides4{60, 20, 5, 1}));
  EXPECT_THROW(shape_tail(shape, 5), InternalError);
  EXPECT_THROW(Dims({1, 2, 3, 4, 5}), InternalError);
}

TEST_F(TensorTest, ContiguityLooksOnlyAtTheRankSlots) {
  Tensor t = arena.stack.alloc_tensor({3, 4});
  EXPECT_TRUE(t.is_contiguous());
  t.strides[0] = 99;  // a leading slot beyond the rank does not count
  EXPECT_TRUE(t.is_contiguous());
  // Taking columns 1 and 2 leaves a row stride of 4 against a width of 2, hence gaps between rows.
  // Whole rows, as below, stay packed.
  Tensor cols = t.slice({{0, SLICE_END}, {1, 3}});
  EXPECT_FALSE(cols.is_contiguous());
  Tensor rows = t.slice({{1, 3}, {0, SLICE_END}});
  EXPECT_TRUE(rows.is_contiguous());
}

struct SliceCase {
  const char* name;
  std::vector<SliceRange> ranges;
  Shape4 shape;
  uint64_t offset;
  // Elements from the view's first to one past its last, gaps included, not the product of the
  // extents. For drop_last_from_two the last element is 3 * 16 + 14 = 62, so the reach is 63 - 2 =
  // 61, while the shape holds 4 * 13 = 52.
  uint64_t len;
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class TensorSlice : public testing::TestWithParam<SliceCase> {};

TEST_P(TensorSlice, ViewOfAFourBySixteenTensor) {
  const SliceCase& c = GetParam();
  Tensor t = Tensor::owned({4, 16});
  iota(t);
  Tensor v = t.slice(c.ranges);
  EXPECT_EQ(v.storage.kind, StorageKind::Borrowed);
  EXPECT_EQ(v.ndim, 2u);
  EXPECT_EQ(v.shape, c.shape);
  EXPECT_EQ(v.strides, t.strides);
  EXPECT_EQ(v.data - t.data, static_cast<std::ptrdiff_t>(c.offset));
  EXPECT_EQ(v.len, c.len);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TensorSlice,
    testing::Values(
        SliceCase{"right_half", {{0, SLICE_END}, {8, 16}}, {1, 1, 4, 8}, 8, 56},
        SliceCase{"last_row", {{-1, SLICE_END}, {0, SLICE_END}}, {1, 1, 1, 16}, 48, 16},
        SliceCase{"drop_last_from_two", {{0, SLICE_END}, {2, -1}}, {1, 1, 4, 13}, 2, 61},
        SliceCase{"last_column", {{0, SLICE_END}, {-1, SLICE_END}}, {1, 1, 4, 1}, 15, 49},
        SliceCase{"empty_columns", {{0, 1}, {5, 5}}, {1, 1, 1, 0}, 5, 0}),
    [](const testing::TestParamInfo<SliceCase>& info) { return info.param.name; });

TEST(TensorSliceFailure, EndBeforeStartStopsNamingTheWindow) {
  Tensor t = Tensor::owned({16});
  EXPECT_EQ(stop_message([&] { t.slice({{8, 2}}); }),
            "Slice out of bounds: offset 8, end offset 2, len 16");
  EXPECT_EQ(stop_message([&] { t.slice({{4, 20}}); }),
            "Slice out of bounds: offset 4, end offset 20, len 16");
  EXPECT_EQ(stop_message([&] { t.slice({{-20, 2}}); }),
            "Slice out of bounds: offset -4, end offset 2, len 16");
  EXPECT_THROW(t.slice({{0, 1}, {0, 1}}), InternalError);
  // view_window does the signed arithmetic without stopping, so the bad window can be inspected:
  // the extent is 2 - 8 = -6 and the end offset 8 + (-6 - 1) + 1 = 2.
  const ViewWindow w = view_window(t, std::vector<SliceRange>{{8, 2}});
  EXPECT_EQ(w.extents[3], -6);
  EXPECT_EQ(w.end_offset, 2);
}

// Offset 8 and end offset 3 * 16 + 2 = 50 are in order and within 64 elements, so the bounds check
// alone would let this through. The extent of -6 has to be caught by itself.
TEST(TensorSliceFailure, NegativeExtentInsideTheBoundsStops) {
  Tensor t = Tensor::owned({4, 16});
  EXPECT_THROW(t.slice({{0, SLICE_END}, {8, 2}}), InternalError);
}

TEST_F(TensorTest, UnsqueezeKeepsShapeSlotsAndResetsStrides) {
  Tensor t = arena.stack.alloc_tensor({3, 5});
  t.unsqueeze();
  EXPECT_EQ(t.ndim, 3u);
  EXPECT_EQ(t.shape, (Shape4{1, 1, 3, 5}));
  // The new axis takes the free slot to the left, with extent 1 and the stride of a packed tensor,
  // 3 * 5 = 15.
  EXPECT_EQ(t.strides, (Strides4{15, 15, 5, 1}));
  t.unsqueeze();
  EXPECT_EQ(t.ndim, 4u);
  EXPECT_THROW(t.unsqueeze(), InternalError);
}

struct PermCase {
  Perm4 perm;
};
void PrintTo(const PermCase& c, std::ostream* os) {
  *os << c.perm[0] << c.perm[1] << c.perm[2] << c.perm[3];
}

class TensorPermute : public testing::TestWithParam<PermCase> {};

TEST_P(TensorPermute, MatchesIndexReference) {
  const Perm4 perm = GetParam().perm;
  Arena arena(0, 4096, 0);
  Tensor t = Tensor::owned({2, 3, 4, 5});
  iota(t);
  Tensor p = t.permute(arena.stack, perm);
  ASSERT_TRUE(p.is_contiguous());
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(p.shape[k], t.shape[perm[k]]);
  std::array<uint64_t, 4> i{};
  for (i[0] = 0; i[0] < p.shape[0]; ++i[0])
    for (i[1] = 0; i[1] < p.shape[1]; ++i[1])
      for (i[2] = 0; i[2] < p.shape[2]; ++i[2])
        for (i[3] = 0; i[3] < p.shape[3]; ++i[3]) {
          std::array<uint64_t, 4> src{};
          // Axis k of the result is axis perm[k] of the source, so result indices scatter back
          // through perm. For {0, 2, 3, 1} the shape becomes [2, 4, 5, 3] and p[a, b, c, d] must
          // equal t[a, d, b, c].
          for (int k = 0; k < 4; ++k) src[perm[k]] = i[k];
          ASSERT_EQ(at(p, i), at(t, src));
        }
}

INSTANTIATE_TEST_SUITE_P(Perms, TensorPermute,
                         testing::Values(PermCase{{0, 2, 1, 3}}, PermCase{{0, 1, 3, 2}},
                                         PermCase{{0, 2, 3, 1}}, PermCase{{3, 0, 2, 1}},
                                         PermCase{{0, 1, 2, 3}}));

TEST_F(TensorTest, PermuteRejectsBadRankOrAxis) {
  Tensor t3 = arena.stack.alloc_tensor({2, 3, 4});
  EXPECT_THROW(t3.permute(arena.stack, {0, 1, 2, 3}), InternalError);
  Tensor t4 = arena.stack.alloc_tensor({1, 2, 3, 4});
  EXPECT_THROW(t4.permute(arena.stack, {0, 1, 2, 4}), InternalError);
}

TEST_F(TensorTest, PermuteIntoLowerRanksAndStridedSource) {
  Tensor m = Tensor::owned({3, 4});
  iota(m);
  Tensor d = arena.heap.alloc_tensor({4, 3});
  // At rank 2 just the first two perm entries count; the trailing zeros are filler, though they
  // would repeat an axis at rank 4.
  permute_into(m, d, {1, 0, 0, 0});
  for (uint64_t r = 0; r < 4; ++r)
    for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(d.data[r * 3 + c], m.data[c * 4 + r]);

  Tensor column = m.slice({{0, SLICE_END}, {1, 2}});  // strided [3, 1]
  // Slicing keeps the rank, so a strided rank-1 source is made by hand: three elements, four
  // apart, starting at index 1. Its one axis belongs in slot 3, the rightmost.
  column.ndim = 1;
  column.shape = {1, 1, 1, 3};
  column.strides = {0, 0, 0, 4};
  Tensor out = arena.stack.alloc_tensor({3});
  permute_into(column, out, {0, 0, 0, 0});
  EXPECT_EQ(elements(out), (std::vector<float>{1, 5, 9}));

  Tensor scalar = arena.stack.alloc_tensor({});
  EXPECT_EQ(stop_message([&] { permute_into(scalar, out, {0, 0, 0, 0}); }),
            "ndim must be between 1 and 4");
  Tensor small = arena.stack.alloc_tensor({2});
  EXPECT_THROW(permute_into(m, small, {1, 0, 0, 0}), InternalError);
}

struct TransposeCase {
  uint64_t rows, cols;
};
void PrintTo(const TransposeCase& c, std::ostream* os) { *os << c.rows << "x" << c.cols; }

class TensorTranspose2d : public testing::TestWithParam<TransposeCase> {};

TEST_P(TensorTranspose2d, MatchesReference) {
  const auto [r, c] = GetParam();
  Tensor s = Tensor::owned({r, c});
  iota(s);
  Tensor d = Tensor::owned({c, r});
  transpose(s, d);
  for (uint64_t i = 0; i < r; ++i)
    for (uint64_t j = 0; j < c; ++j) ASSERT_EQ(d.data[j * r + i], s.data[i * c + j]);
}

// 65 x 3 and larger run the tiled path, including partial tiles.
INSTANTIATE_TEST_SUITE_P(Shapes, TensorTranspose2d,
                         testing::Values(TransposeCase{1, 1}, TransposeCase{3, 5},
                                         TransposeCase{64, 64}, TransposeCase{65, 3},
                                         TransposeCase{3, 65}, TransposeCase{70, 97}));

TEST_F(TensorTest, TransposeHigherRankThroughStrides) {
  Tensor s = Tensor::owned({2, 3, 4});
  iota(s);
  // Transposing rank 3 swaps the first two axes and leaves the last in place, so s[a, b, c] lands
  // at d[b, a, c]. The leading 0 in the at calls fills the unused slot.
  Tensor d = arena.stack.alloc_tensor({3, 2, 4});
  transpose(s, d);
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t b = 0; b < 3; ++b)
      for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(at(d, {0, b, a, c}), at(s, {0, a, b, c}));

  Tensor small = arena.stack.alloc_tensor({3, 2, 3});
  EXPECT_THROW(transpose(s, small), InternalError);
  Tensor too_small = Tensor::owned({4, 4});
  EXPECT_THROW(transpose(Tensor::owned({5, 5}), too_small), InternalError);
}

TEST_F(TensorTest, ToContiguousOfAStridedView) {
  Tensor t = Tensor::owned({4, 6});
  iota(t);
  Tensor v = t.slice({{1, 3}, {2, 5}});
  Tensor c = v.to_contiguous(arena.stack);
  EXPECT_EQ(c.storage.kind, StorageKind::Stack);
  EXPECT_EQ(c.shape, (Shape4{1, 1, 2, 3}));
  EXPECT_EQ(elements(c), (std::vector<float>{8, 9, 10, 14, 15, 16}));
  Tensor whole = t.to_contiguous(arena.stack);
  EXPECT_EQ(elements(whole), elements(t));
  EXPECT_EQ(t.storage.kind, StorageKind::Owned);  // the source stays with its owner
}

TEST_F(TensorTest, CopyFromPairsElementsInRowMajorOrder) {
  Tensor big = Tensor::owned({4, 4});
  iota(big);
  Tensor view = big.slice({{0, 2}, {1, 4}});  // [2, 3] strided, 6 elements
  Tensor dst = arena.stack.alloc_tensor({2, 3});
  dst.copy_from(view);
  EXPECT_EQ(elements(dst), (std::vector<float>{1, 2, 3, 5, 6, 7}));

  // Strided destination, contiguous source.
  Tensor target = Tensor::owned({4, 4});
  Tensor window = target.slice({{1, 3}, {0, 3}});
  Tensor src = Tensor::owned({6});
  iota(src);
  window.copy_from(src);
  EXPECT_EQ(elements(window), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(target.data[3], 0.0f);
  // Index 7 lies between the window's rows, which cover 4 to 6 and 8 to 10; a copy that ignored
  // the stride would overwrite it.
  EXPECT_EQ(target.data[7], 0.0f);

  // Both strided: the shorter walk ends the copy.
  Tensor other = Tensor::owned({4, 4});
  Tensor corner = other.slice({{0, 1}, {0, 2}});
  corner.copy_from(view);
  EXPECT_EQ(elements(corner), (std::vector<float>{1, 2}));
  EXPECT_EQ(other.data[2], 0.0f);
}

TEST_F(TensorTest, CopyFromContiguousLengthMismatchStops) {
  Tensor a = arena.stack.alloc_tensor({2, 3});
  Tensor b = arena.stack.alloc_tensor({7});
  // With both sides contiguous, differing lengths stop the copy, unlike the strided pair above,
  // where it ends at the shorter side.
  EXPECT_EQ(stop_message([&] { a.copy_from(b); }),
            "copy_from length mismatch: destination has 6 elements, source has 7");
}

TEST_F(TensorTest, ReleaseByKind) {
  Tensor s = arena.stack.alloc_tensor({8});
  Tensor h = arena.heap.alloc_tensor({8});
  Tensor b = s.borrow();
  Tensor absent;
  absent.release();
  b.release();
  EXPECT_EQ(arena.stack.top(), 1u);
  EXPECT_TRUE(b.is_absent());
  h.release();
  s.release();
  s.release();  // a released tensor is absent; a second release does nothing
  EXPECT_EQ(arena.stack.top(), 0u);
  EXPECT_EQ(arena.heap.used(), 0u);

  Tensor moved_into = arena.stack.alloc_tensor({4});
  // The right-hand side is allocated while the first tensor still holds slot 0, so it gets slot 1;
  // the assignment then frees slot 0, leaving mask 0b10.
  moved_into = arena.stack.alloc_tensor({4});  // the old slot is released on assignment
  EXPECT_EQ(arena.stack.live_mask(), 0b10u);
}

TEST(TensorBorrowed, LenIsTheElementCount) {
  float buffer[10] = {};
  Tensor t = Tensor::borrowed(buffer, 10, {2, 4});
  EXPECT_EQ(t.len, 8u);
  EXPECT_EQ(t.storage.kind, StorageKind::Borrowed);
  // [3, 4] needs 12 elements and the buffer offers 10. A smaller shape is accepted, and len then
  // follows the shape, not the capacity.
  EXPECT_THROW(Tensor::borrowed(buffer, 10, {3, 4}), InternalError);
}

}  // namespace
}  // namespace morvex
