// The network's own kernels: ERB features, the deep filter, the gain mask and the broadcasting
// product, each against a plain computation in the test.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "morvex/arena/arena.h"
#include "morvex/custom_layers/deep_filter.h"
#include "morvex/custom_layers/erb_features.h"
#include "morvex/custom_layers/erb_mask.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace {

using morvex::Arena;
using morvex::Tensor;
using test_support::at;
using test_support::tensor_of;

// Deterministic values in [-1, 1).
std::vector<float> values(uint64_t n, uint32_t seed) {
  std::vector<float> v(n);
  // Unsigned arithmetic wraps modulo 2^32, so a given seed repeats its sequence exactly. Tests
  // that build two operands give them different seeds, so the operands do not hold the same
  // numbers.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& e : v) {
    x = x * 1664525u + 1013904223u;
    // The shift keeps 24 bits, 0 to 2^24 - 1; taking off 2^23 and scaling by 2^-23 gives -1 up to
    // 1 - 2^-23. Each step fits a float's 24-bit significand, so nothing is rounded.
    e = static_cast<float>(static_cast<int32_t>(x >> 8) - (1 << 23)) * 0x1p-23f;
  }
  return v;
}

// Maps [-1, 1) onto [0, 1): -1 becomes 0 and 0 becomes 0.5. Weights that cannot be negative keep a
// band's energy at zero or above, so its logarithm stays defined.
std::vector<float> non_negative(uint64_t n, uint32_t seed) {
  auto v = values(n, seed);
  for (auto& e : v) e = 0.5f * (e + 1.0f);
  return v;
}

// With all samples zero the band energy is 0 whatever the weights are, which leaves log10(1e-10) /
// 4 = -10 / 4 = -2.5.
TEST(ErbFeatures, ZeroWindowGivesMinusTwoAndAHalf) {
  Arena arena(0, 16384, 16384);
  const Tensor filterbank = tensor_of({13, 4}, non_negative(13 * 4, 1));
  const morvex::ErbFeatures features{&filterbank, true};
  const Tensor window = tensor_of({1, 2, 13, 3}, std::vector<float>(2 * 13 * 3, 0.0f));
  Tensor out = features.forward(arena, window);
  ASSERT_EQ(out.ndim, 4u);
  EXPECT_EQ((morvex::Shape4{1, 1, 3, 4}), out.shape);
  for (uint64_t i = 0; i < out.len; ++i) EXPECT_EQ(out.data[i], -2.5f);
  // The output must be given back before the counters are read; zero in both then shows that
  // forward kept no scratch memory.
  out.release();
  EXPECT_EQ(arena.stack.used(), 0u);
  EXPECT_EQ(arena.heap.used(), 0u);
}

// Strided window (a column slice, as the network passes it) against the plain formula.
TEST(ErbFeatures, LogBandPowerOfEachColumn) {
  Arena arena(0, 16384, 16384);
  const uint64_t f = 7, e = 3, t = 5;
  const Tensor filterbank = tensor_of({f, e}, non_negative(f * e, 2));
  const morvex::ErbFeatures features{&filterbank, true};
  const Tensor full = tensor_of({1, 2, f, t}, values(2 * f * t, 3));
  const Tensor window =
      full.slice({{0, morvex::SLICE_END}, {0, 2}, {0, morvex::SLICE_END}, {1, 4}});
  Tensor out = features.forward(arena, window);
  // Output row c belongs to column c + 1 of full, because the slice starts at column 1.
  // Neighbouring bins of the view stay 5 elements apart although the view is only 3 columns wide.
  for (uint64_t c = 0; c < 3; ++c) {
    for (uint64_t b = 0; b < e; ++b) {
      double energy = 0;
      for (uint64_t k = 0; k < f; ++k) {
        const double re = at(full, {0, 0, k, c + 1});
        const double im = at(full, {0, 1, k, c + 1});
        // The power of the complex bin times its band weight: re 0.6, im 0.8 and weight 0.5 add
        // (0.36 + 0.64) * 0.5 = 0.5.
        energy += (re * re + im * im) * at(filterbank, {0, 0, k, b});
      }
      EXPECT_NEAR(at(out, {0, 0, c, b}), std::log10(energy + 1e-10) / 4.0, 1e-5)
          << "column " << c << " band " << b;
    }
  }
}

// One plane only: the imaginary parts would lie past the window's end.
TEST(ErbFeatures, WindowWithoutItsImaginaryPlaneStops) {
  Arena arena(0, 4096, 4096);
  const Tensor filterbank = tensor_of({7, 2}, non_negative(14, 4));
  const morvex::ErbFeatures features{&filterbank, true};
  const Tensor full = tensor_of({1, 2, 7, 5}, values(70, 5));
  const Tensor window = full.slice({{0, morvex::SLICE_END},
                                    {0, 1},
                                    {0, morvex::SLICE_END},
                                    {0, morvex::SLICE_END}});
  // One plane of 7 bins by 5 columns is 35 elements, while the buffer behind it holds 70. The read
  // would still land in valid memory, so it is the window's own len that has to stop it.
  EXPECT_EQ(test_support::stop_message([&] { features.forward(arena, window); }),
            "ERB features read outside their window of 35 elements");
}

TEST(ErbFeatures, ThreeDimensionalWindowStops) {
  Arena arena(0, 4096, 4096);
  const Tensor filterbank = tensor_of({4, 2}, non_negative(8, 4));
  const morvex::ErbFeatures features{&filterbank, true};
  // All 2 * 4 * 3 = 24 values are present; what is wrong is the rank, as the leading batch axis is
  // absent.
  const Tensor window = tensor_of({2, 4, 3}, values(24, 5));
  EXPECT_EQ(test_support::stop_message([&] { features.forward(arena, window); }),
            "index out of bounds: the len is 3 but the index is 3");
}

struct FilterCase {
  uint64_t batch, bins, order;
};
// GoogleTest finds this overload by argument-dependent lookup and prints a failing parameter as,
// for instance, 1x96x5 instead of raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.batch << "x" << c.bins << "x" << c.order;
}

// The parameterized cases register under the suite name Shapes/DeepFilter, so the plain DeepFilter
// test further down can share the name without a clash.
class DeepFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(DeepFilter, ComplexMultiplyAccumulateOverTheTaps) {
  const FilterCase& c = GetParam();
  // The capacities are for state, stack and heap, in that order. The filter is handed the heap
  // alone, so the other two can be zero.
  Arena arena(0, 0, 65536);
  const Tensor x =
      tensor_of({c.batch, 2, c.bins, c.order}, values(c.batch * 2 * c.bins * c.order, 6));
  const Tensor w =
      tensor_of({c.batch, 2, c.bins, c.order}, values(c.batch * 2 * c.bins * c.order, 7));
  Tensor y = morvex::complex_spectrogram_filter(x, w, arena.heap);
  EXPECT_EQ((morvex::Shape4{c.batch, 2, c.bins, 1}), y.shape);
  for (uint64_t b = 0; b < c.batch; ++b) {
    for (uint64_t f = 0; f < c.bins; ++f) {
      // Expands (wr + i wi)(xr + i xi) and sums over the taps, with neither factor conjugated. For
      // w = 1 + 2i and x = 3 + 4i one tap adds 3 - 8 = -5 to re and 6 + 4 = 10 to im.
      double re = 0, im = 0;
      for (uint64_t o = 0; o < c.order; ++o) {
        const double xr = at(x, {b, 0, f, o}), xi = at(x, {b, 1, f, o});
        const double wr = at(w, {b, 0, f, o}), wi = at(w, {b, 1, f, o});
        re += wr * xr - wi * xi;
        im += wi * xr + wr * xi;
      }
      EXPECT_NEAR(at(y, {b, 0, f, 0}), re, 1e-5);
      EXPECT_NEAR(at(y, {b, 1, f, 0}), im, 1e-5);
    }
  }
}

// The bin counts include one divisible by 4 and several that are not, down to a single bin with a
// single tap. The case with batch 2 checks that the second item is read and written at its own
// offset.
INSTANTIATE_TEST_SUITE_P(Shapes, DeepFilter,
                         testing::Values(FilterCase{1, 96, 5}, FilterCase{1, 6, 3},
                                         FilterCase{2, 5, 4}, FilterCase{1, 1, 1}));

// A unit tap at the target column and zeros elsewhere pass that column through unchanged,
// through the strided view of the low bins that the network hands over.
TEST(DeepFilter, UnitTapAtTheTargetColumnPassesItThrough) {
  Arena arena(0, 0, 65536);
  const uint64_t f = 9, d = 6, o = 5, target = 2;
  // Keeping 6 of the 9 bins leaves the plane stride at 9 * 5 = 45, where a packed tensor of that
  // shape would have 30. A filter that ignored strides would take imaginary parts from the wrong
  // place.
  const Tensor window = tensor_of({1, 2, f, o}, values(2 * f * o, 8));
  const Tensor low = window.slice(
      {{0, morvex::SLICE_END}, {0, morvex::SLICE_END}, {0, 6}, {0, morvex::SLICE_END}});
  std::vector<float> taps(2 * d * o, 0.0f);
  // Sets real parts only: bin 1 has its tap at 1 * 5 + 2 = 7, and the imaginary plane from index
  // 30 on stays zero. Each target column is thus multiplied by 1 + 0i, which is why the comparison
  // below can be exact.
  for (uint64_t k = 0; k < d; ++k) taps[k * o + target] = 1.0f;
  const Tensor w = tensor_of({1, 2, d, o}, taps);
  Tensor y = morvex::complex_spectrogram_filter(low, w, arena.heap);
  for (uint64_t k = 0; k < d; ++k) {
    EXPECT_EQ(at(y, {0, 0, k, 0}), at(window, {0, 0, k, target}));
    EXPECT_EQ(at(y, {0, 1, k, 0}), at(window, {0, 1, k, target}));
  }
}

struct MaskCase {
  // Ends up in the test name, so it must be unique among the cases and hold only letters, digits
  // and underscores.
  const char* name;
  float mask_value;
  float expected_factor;  // gain of bin f = factor x sum over bands of inverse_erb[e, f]
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class ErbMask : public testing::TestWithParam<MaskCase> {};

// Every bin, the low (deep-filtered) ones included, is multiplied by its gain.
TEST_P(ErbMask, GainsSpreadTheBandMaskOverEveryBin) {
  const MaskCase& c = GetParam();
  Arena arena(0, 65536, 65536);
  const uint64_t f = 11, e = 4;
  const Tensor spectrum = tensor_of({1, 2, f, 1}, values(2 * f, 9));
  const Tensor inverse = tensor_of({e, f}, non_negative(e * f, 10));
  Tensor mask = tensor_of({1, 1, 1, e}, std::vector<float>(e, c.mask_value));
  morvex::MaskedSpectrum out = morvex::apply_erb_mask(spectrum, std::move(mask), inverse, arena);
  // The last two axes are exchanged relative to the spectrum: bin k sits at {0, p, k, 0} in the
  // input and at {0, p, 0, k} in the product.
  EXPECT_EQ((morvex::Shape4{1, 2, 1, f}), out.product.shape);
  for (uint64_t k = 0; k < f; ++k) {
    double sum = 0;
    for (uint64_t b = 0; b < e; ++b) sum += at(inverse, {0, 0, b, k});
    const double gain = c.expected_factor * sum;
    for (uint64_t p = 0; p < 2; ++p) {
      // The allowance has an absolute and a relative part. With a floored mask the gain is below 4
      // * 1e-4, so the absolute 1e-6 decides there.
      EXPECT_NEAR(at(out.product, {0, p, 0, k}), at(spectrum, {0, p, k, 0}) * gain,
                  1e-6 * (1 + std::fabs(at(spectrum, {0, p, k, 0}) * gain)))
          << "plane " << p << " bin " << k;
    }
  }
  // Both returned tensors must be released before the arena counters can read zero.
  out.product.release();
  out.transposed.release();
  EXPECT_EQ(arena.stack.used(), 0u);
  EXPECT_EQ(arena.heap.used(), 0u);
}

// Mask values below 1e-4 are raised to it, so 0 and -3 give the same gain, while 2e-4 lies above
// the floor and passes unchanged.
INSTANTIATE_TEST_SUITE_P(Masks, ErbMask,
                         testing::Values(MaskCase{"ones", 1.0f, 1.0f},
                                         MaskCase{"zeros_floored", 0.0f, 1e-4f},
                                         MaskCase{"negative_floored", -3.0f, 1e-4f},
                                         MaskCase{"just_above_floor", 2e-4f, 2e-4f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErbMask, NanMaskStaysNan) {
  Arena arena(0, 65536, 65536);
  const Tensor spectrum = tensor_of({1, 2, 3, 1}, values(6, 11));
  const Tensor inverse = tensor_of({2, 3}, non_negative(6, 12));
  // Bin 0 sums over both bands, so one NaN band makes its gain NaN whatever the weights are. The
  // floor must therefore let NaN through: std::max(mask, 1e-4f) does, while the swapped arguments
  // would return 1e-4.
  Tensor mask = tensor_of({1, 1, 1, 2}, {std::numeric_limits<float>::quiet_NaN(), 1.0f});
  morvex::MaskedSpectrum out = morvex::apply_erb_mask(spectrum, std::move(mask), inverse, arena);
  EXPECT_TRUE(std::isnan(at(out.product, {0, 0, 0, 0})));
}

TEST(MulBroadcast, RepeatsAxesOfExtentOne) {
  Arena arena(0, 0, 65536);
  const Tensor a = tensor_of({2, 1, 3}, values(6, 13));
  const Tensor b = tensor_of({4, 1}, values(4, 14));
  // Shapes are aligned at the right: [2, 1, 3] against [4, 1] compares 3 with 1, 1 with 4, and 2
  // with an absent axis that counts as 1. The result takes the larger rank, 3.
  Tensor y = morvex::mul_broadcast(a, b, arena.heap);
  EXPECT_EQ((morvex::Shape4{1, 2, 4, 3}), y.shape);
  EXPECT_EQ(y.ndim, 3u);
  for (uint64_t i = 0; i < 2; ++i) {
    for (uint64_t j = 0; j < 4; ++j) {
      for (uint64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(at(y, {0, i, j, k}), at(a, {0, i, 0, k}) * at(b, {0, 0, j, 0}));
      }
    }
  }
}

// A record whose dimensions reach past its len stops before any element is read.
TEST(MulBroadcast, OperandShorterThanItsWalkStops) {
  Arena arena(0, 0, 65536);
  const Tensor a = tensor_of({2, 3}, values(6, 17));
  // Shares a's storage, so a must outlive it. The last element of [2, 3] is at offset 1 * 3 + 2 =
  // 5, which needs a len of at least 6.
  Tensor short_a = a.borrow();
  short_a.len = 5;
  const Tensor b = tensor_of({1, 3}, values(3, 18));
  EXPECT_EQ(test_support::stop_message([&] { morvex::mul_broadcast(short_a, b, arena.heap); }),
            "broadcast product reaches outside its operands");
  EXPECT_EQ(test_support::stop_message([&] { morvex::mul_broadcast(b, short_a, arena.heap); }),
            "broadcast product reaches outside its operands");
}

TEST(MulBroadcast, MismatchedExtentsStop) {
  Arena arena(0, 0, 65536);
  const Tensor a = tensor_of({1, 4}, values(4, 15));
  const Tensor b = tensor_of({2, 5}, values(10, 16));
  // Dimensions are numbered over the four right-aligned slots, so the last axis of a rank 2 tensor
  // is 3. The extents 1 and 2 before it would broadcast; 4 and 5 differ and neither is 1.
  EXPECT_EQ(test_support::stop_message([&] { morvex::mul_broadcast(a, b, arena.heap); }),
            "Cannot broadcast dimension 3: original=4 target=5");
}

}  // namespace
