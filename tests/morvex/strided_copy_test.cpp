// The copies that walk a strided view (to_contiguous, copy_from, permute_into, transpose) take a
// block kernel once the whole walk is known to lie inside both tensors, and the element-checked
// walk otherwise. Each case here is checked against a plain walk written in the test, which
// also gives the stop (message and the elements written before it) of views that leave their
// tensor: those must not take the block kernel.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace morvex {
namespace {

using test_support::elements;
using test_support::stop_message;

constexpr uint64_t kBuffer = 64;

// A view of a 64-element buffer: right-aligned shape and strides, first element and len.
struct ViewCase {
  std::string name;
  uint64_t ndim;
  Shape4 shape;
  Strides4 strides;
  uint64_t offset;
  uint64_t len;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

Tensor view_of(const ViewCase& c, std::vector<float>& buffer) {
  return Tensor(TensorStorage{StorageKind::Borrowed}, buffer.data() + c.offset, c.len, c.ndim,
                c.shape, c.strides);
}

std::vector<float> iota_buffer() {
  std::vector<float> b(kBuffer);
  for (uint64_t i = 0; i < kBuffer; ++i) b[i] = static_cast<float>(i);
  return b;
}

std::string index_message(int64_t offset, uint64_t len) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(static_cast<uint64_t>(offset));
}

// Offsets of a row-major walk over four slots.
std::vector<int64_t> walk(const Shape4& shape, const Strides4& strides) {
  std::vector<int64_t> out;
  std::array<uint64_t, 4> i{};
  for (i[0] = 0; i[0] < shape[0]; ++i[0])
    for (i[1] = 0; i[1] < shape[1]; ++i[1])
      for (i[2] = 0; i[2] < shape[2]; ++i[2])
        for (i[3] = 0; i[3] < shape[3]; ++i[3]) {
          int64_t offset = 0;
          for (int k = 0; k < 4; ++k) offset += static_cast<int64_t>(i[k]) * strides[k];
          out.push_back(offset);
        }
  return out;
}

// What an element-checked read along `offsets` gives: the values up to the first offset
// outside [0, len), and the stop that offset causes.
struct Read {
  std::vector<float> values;
  std::optional<std::string> stop;
};

Read checked_read(const float* data, uint64_t len, const std::vector<int64_t>& offsets) {
  Read r;
  for (int64_t o : offsets) {
    if (o < 0 || static_cast<uint64_t>(o) >= len) {
      r.stop = index_message(o, len);
      return r;
    }
    r.values.push_back(data[o]);
  }
  return r;
}

uint64_t count_of(const Shape4& s) { return s[0] * s[1] * s[2] * s[3]; }

// Output axis k takes input axis perm[k]: the rank's axes in reverse order.
Perm4 reversed_axes(uint64_t ndim) {
  Perm4 perm{0, 0, 0, 0};
  for (uint64_t k = 0; k < ndim; ++k) perm[k] = ndim - 1 - k;
  return perm;
}

class StridedCopies : public testing::TestWithParam<ViewCase> {
 protected:
  Arena arena{0, 16 * 1024, 16 * 1024};
};

TEST_P(StridedCopies, ToContiguousReadsTheViewInRowMajorOrder) {
  const ViewCase& c = GetParam();
  std::vector<float> buffer = iota_buffer();
  const Tensor v = view_of(c, buffer);
  const Read want = checked_read(v.data, v.len, walk(c.shape, c.strides));
  if (want.stop) {
    EXPECT_EQ(stop_message([&] { v.to_contiguous(arena.stack); }), *want.stop);
    return;
  }
  Tensor out = v.to_contiguous(arena.stack);
  EXPECT_EQ(elements(out), want.values);
}

TEST_P(StridedCopies, CopyIntoAContiguousTensorStopsWhereTheCheckedWalkStops) {
  const ViewCase& c = GetParam();
  std::vector<float> buffer = iota_buffer();
  const Tensor v = view_of(c, buffer);
  const uint64_t count = count_of(c.shape);
  if (count == 0) return;
  const Read want = checked_read(v.data, v.len, walk(c.shape, c.strides));
  Tensor dst = Tensor::owned({count});
  for (uint64_t i = 0; i < count; ++i) dst.data[i] = -1.0f;
  const std::string message = stop_message([&] { dst.copy_from(v); });
  EXPECT_EQ(message, want.stop.value_or("<no stop>"));
  // The elements before a stop are written, the others untouched.
  std::vector<float> expected = want.values;
  expected.resize(count, -1.0f);
  EXPECT_EQ(elements(dst), expected);
}

TEST_P(StridedCopies, CopyFromAContiguousSourceWritesThroughTheStrides) {
  const ViewCase& c = GetParam();
  const uint64_t count = count_of(c.shape);
  std::vector<float> target(kBuffer, 0.0f);
  Tensor v = view_of(c, target);
  Tensor source = Tensor::owned({count == 0 ? 1 : count});
  for (uint64_t i = 0; i < source.len; ++i) source.data[i] = 100.0f + static_cast<float>(i);

  // Writes in row-major order, a later one winning where offsets repeat.
  std::vector<float> want(kBuffer, 0.0f);
  std::optional<std::string> want_stop;
  uint64_t i = 0;
  for (int64_t o : walk(c.shape, c.strides)) {
    if (i == source.len) break;
    if (o < 0 || static_cast<uint64_t>(o) >= c.len) {
      want_stop = index_message(o, c.len);
      break;
    }
    want[c.offset + static_cast<uint64_t>(o)] = source.data[i++];
  }
  if (v.is_contiguous()) return;  // a contiguous pair is one length-checked block copy
  EXPECT_EQ(stop_message([&] { v.copy_from(source); }), want_stop.value_or("<no stop>"));
  EXPECT_EQ(target, want);
}

TEST_P(StridedCopies, PermuteIntoFollowsTheSourceStrides) {
  const ViewCase& c = GetParam();
  std::vector<float> buffer = iota_buffer();
  const Tensor v = view_of(c, buffer);
  const Perm4 perm = reversed_axes(c.ndim);
  // The walk over the output dimensions reads source axis perm[k] with output counter k.
  Shape4 out_shape{1, 1, 1, 1};
  Strides4 read_strides{};
  for (uint64_t k = 0; k < c.ndim; ++k) {
    out_shape[4 - c.ndim + k] = c.shape[4 - c.ndim + perm[k]];
    read_strides[4 - c.ndim + k] = c.strides[4 - c.ndim + perm[k]];
  }
  const uint64_t count = count_of(out_shape);
  if (count == 0) return;
  const Read want = checked_read(v.data, v.len, walk(out_shape, read_strides));
  Tensor dst = Tensor::owned({count});
  const std::string message = stop_message([&] { permute_into(v, dst, perm); });
  EXPECT_EQ(message, want.stop.value_or("<no stop>"));
  if (!want.stop) {
    EXPECT_EQ(elements(dst), want.values);
  }
}

TEST_P(StridedCopies, TransposeExchangesTheFirstTwoAxes) {
  const ViewCase& c = GetParam();
  if (c.ndim < 3) return;  // rank 2 has its own kernel over contiguous operands
  std::vector<float> buffer = iota_buffer();
  const Tensor v = view_of(c, buffer);
  const uint64_t a0 = 4 - c.ndim;
  Shape4 swapped = c.shape;
  std::swap(swapped[a0], swapped[a0 + 1]);
  Tensor dst = Tensor::owned(shape_tail(swapped, c.ndim));
  const std::vector<int64_t> source_offsets = walk(c.shape, c.strides);
  const Read want_read = checked_read(v.data, v.len, source_offsets);
  const std::string message = stop_message([&] { transpose(v, dst); });
  EXPECT_EQ(message, want_read.stop.value_or("<no stop>"));
  if (want_read.stop) return;
  // Source element (i0, i1, ...) lands at destination (i1, i0, ...).
  Strides4 landing = dst.strides;
  std::swap(landing[a0], landing[a0 + 1]);
  const std::vector<int64_t> targets = walk(c.shape, landing);
  for (size_t n = 0; n < targets.size(); ++n) {
    ASSERT_EQ(dst.data[targets[n]], want_read.values[n]) << "element " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, StridedCopies,
    testing::Values(
        // Fits: runs fuse or stay strided, positive, zero and repeating strides.
        ViewCase{"contiguous_2x3x4", 3, {1, 2, 3, 4}, {24, 12, 4, 1}, 0, 24},
        ViewCase{"rows_of_3_out_of_8", 2, {1, 1, 5, 3}, {15, 15, 8, 1}, 2, 35},
        ViewCase{"channels_last_3x4x2", 3, {1, 3, 4, 2}, {24, 1, 6, 3}, 0, 24},
        ViewCase{"odd_3x5x7_mixed_strides", 3, {1, 3, 5, 7}, {105, 13, 1, 5}, 1, 61},
        ViewCase{"gapped_rank4_2x2x3x2", 4, {2, 2, 3, 2}, {32, 12, 3, 1}, 3, 52},
        ViewCase{"broadcast_rows", 3, {1, 3, 1, 4}, {12, 0, 0, 1}, 5, 4},
        ViewCase{"rank1_every_seventh", 1, {1, 1, 1, 6}, {6, 6, 6, 7}, 4, 36},
        ViewCase{"single_element", 4, {1, 1, 1, 1}, {1, 1, 1, 1}, 9, 1},
        ViewCase{"empty_axis", 3, {1, 2, 0, 3}, {0, 0, 3, 1}, 0, 0},
        // Exchanges of two axes with the source contiguous along the outer one: four-by-four
        // tiles with edges on both sides, and a tile per item.
        ViewCase{"columns_first_5x6", 2, {1, 1, 5, 6}, {0, 0, 1, 7}, 3, 60},
        ViewCase{"columns_first_2x4x8", 3, {1, 2, 4, 8}, {0, 32, 1, 4}, 0, 64},
        // Leaves its tensor: the last element one past len, a negative offset, a stride
        // that overruns in the middle of the walk.
        ViewCase{"last_element_past_len", 3, {1, 2, 4, 4}, {40, 20, 5, 1}, 0, 38},
        ViewCase{"reversed_columns", 3, {1, 2, 2, 3}, {6, 6, 3, -1}, 10, 30},
        ViewCase{"columns_first_past_len", 3, {1, 2, 4, 8}, {0, 32, 1, 4}, 0, 63},
        ViewCase{"overrun_mid_walk", 4, {2, 3, 2, 2}, {5, 9, 2, 1}, 0, 20}),
    [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

struct ReachCase {
  std::string name;
  Shape4 shape;
  Strides4 strides;
  uint64_t len;
  bool within;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class WalkWithin : public testing::TestWithParam<ReachCase> {};

TEST_P(WalkWithin, MatchesTheExtremeOffsets) {
  const ReachCase& c = GetParam();
  EXPECT_EQ(walk_within(c.shape, c.strides, c.len), c.within);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkWithin,
    testing::Values(ReachCase{"last_offset_below_len", {1, 2, 3, 4}, {0, 12, 4, 1}, 24, true},
                    ReachCase{"last_offset_at_len", {1, 2, 3, 4}, {0, 12, 4, 1}, 23, false},
                    ReachCase{"negative_stride", {1, 1, 1, 2}, {0, 0, 0, -1}, 10, false},
                    ReachCase{"negative_stride_on_unit_axis", {1, 1, 1, 3}, {0, 0, -5, 1}, 3, true},
                    ReachCase{"empty_walk", {1, 0, 7, 7}, {0, 1000, 100, 1}, 0, true},
                    ReachCase{"zero_len", {1, 1, 1, 1}, {0, 0, 0, 0}, 0, false},
                    ReachCase{"offset_overflows", {1, 1, 3, 1}, {0, 0, INT64_MAX, 1}, UINT64_MAX, false},
                    ReachCase{"sum_overflows", {1, 1, 2, 2}, {0, 0, INT64_MAX / 2 + 1, INT64_MAX / 2 + 1}, UINT64_MAX, false}),
    [](const testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvex
