/*
 * Checks that the element loops give the same bits in every supported build. Most tests walk
 * kAllIsas, skip builds the machine cannot run, fill their arrays from inputs with fixed seeds,
 * work out the expected values and compare through same_bits. The row taps and the plain affine
 * are checked against formulas written out here; they then serve as the reference for the plane,
 * shuffled and in-place calls. A change in rounding order in a loop therefore has to be made in
 * the matching formula too.
 */
#include "morvex/tensor/ops/loops/loops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace morvex::loops {
namespace {

// Inputs with awkward values among ordinary ones: every build must round each step as the
// scalar formula does, so results are compared bit for bit.
std::vector<float> inputs(std::size_t n, unsigned seed) {
  // Signed zeros show up a wrong starting sum, and 1e-40f is subnormal, so flushing it to zero
  // changes the bits. -3.0e38f overflows to +infinity when multiplied by -1.25f. The last value is
  // the next float above 1, whose products need rounding.
  const float special[] = {0.0f, -0.0f, 1e-40f, -3.0e38f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1.0f + 0x1p-23f};
  std::vector<float> x(n);
  unsigned state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on each run.
    state = state * 1664525u + 1013904223u;
    // Specials sit at indices 5, 16, 27 and so on, one after another: NaN first appears at index
    // 60, and an array of five or fewer has none. The other values take 24 bits of state, centred
    // on 0 and scaled to [-8, 8), which a float holds exactly.
    x[i] = i % 11 == 5 ? special[(i / 11) % 7] : static_cast<float>(static_cast<int>(state >> 8) - (1 << 23)) * 0x1p-20f;
  }
  return x;
}

// Comparing bytes tells -0 from +0 and lets a NaN equal the same NaN, neither of which == would
// do. The empty check comes first because data() of an empty vector may be null.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// One array length to try; n of 0 checks that a loop copes with empty arrays.
struct Case {
  std::size_t n;
  // Input elements between the first taps of neighbouring outputs. Only the add_taps3 check reads
  // it; the other users of kCases take n alone.
  std::size_t stride;
};

// Lengths below, at and across every vector width, and both strides the convolutions use.
const Case kCases[] = {{0, 1}, {1, 1}, {3, 1}, {7, 2}, {8, 1}, {15, 2}, {16, 1}, {17, 1}, {31, 2}, {33, 1}, {96, 1}, {97, 2}};

TEST(ElementLoops, EveryBuildMatchesTheScalarFormulaBitForBit) {
  const float w[3] = {0.75f, -1.25f, 3.0e-3f};
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n << " stride " << c.stride);
      // The last output reads up to x[(n - 1) * stride + 2], so three spare elements are enough
      // for either stride, and for n 0 as well.
      const std::vector<float> x = inputs(c.n * c.stride + 3, 7);
      std::vector<float> y = inputs(c.n, 11);
      std::vector<float> want = y;
      for (std::size_t q = 0; q < c.n; ++q) {
        const float* t = x.data() + q * c.stride;
        // The sum starts from the old output and takes the taps from left to right. Float addition
        // is not associative, so adding the three products together first could change the last
        // bit.
        want[q] = ((want[q] + t[0] * w[0]) + t[1] * w[1]) + t[2] * w[2];
      }
      add_taps3(isa, y.data(), x.data(), c.n, c.stride, w);
      EXPECT_TRUE(same_bits(y, want));

      for (bool relu : {false, true}) {
        // The fill of 9 is a value that affine must replace, so an element it skips fails the
        // comparison.
        std::vector<float> out(c.n, 9.0f);
        std::vector<float> expected(c.n);
        for (std::size_t k = 0; k < c.n; ++k) {
          const float v = x[k] * 1.5f + -0.25f;
          // The comparison is false for NaN and for -0, so both become +0 under relu. At n 96 the
          // NaN at x[60] stays NaN without relu and becomes +0 with it.
          expected[k] = relu ? (v > 0.0f ? v : 0.0f) : v;
        }
        affine(isa, out.data(), x.data(), c.n, 1.5f, -0.25f, relu);
        EXPECT_TRUE(same_bits(out, expected)) << "relu " << relu;
      }
    }
  }
}

// A whole row with its edges: each output adds its taps inside the row in order, to itself or
// to 0, so that -0 products give +0 as the zero-filled row did.
TEST(ElementLoops, RowTapsMatchTheScalarFormulaBitForBit) {
  const float w[3] = {0.75f, -1.25f, 3.0e-3f};
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (std::size_t width : {1, 2, 3, 8, 17, 32, 96}) {
      for (std::size_t s : {1, 2}) {
        for (std::size_t pad : {0, 1, 2}) {
          // A padded row shorter than the three taps has no output, and the unsigned subtraction
          // below would wrap. Width 1 with pad 0 is skipped; with pad 1 it gives one output.
          if (width + 2 * pad < 3) continue;
          // The division rounds down: width 8, stride 2 and pad 1 give (8 + 2 - 3) / 2 + 1 = 4
          // outputs.
          const std::size_t n = (width + 2 * pad - 3) / s + 1;
          const std::vector<float> row = inputs(width, 13);
          for (bool add : {false, true}) {
            SCOPED_TRACE(testing::Message() << isa_name(isa) << " width " << width << " s " << s
                                            << " pad " << pad << " add " << add);
            std::vector<float> y = inputs(n, 17);
            std::vector<float> want = y;
            for (std::size_t q = 0; q < n; ++q) {
              float acc = add ? want[q] : 0.0f;
              for (std::size_t j = 0; j < 3; ++j) {
                // Signed, because padding puts taps left of the row: q 0, j 0 and pad 1 give
                // column -1. Such a tap is left out of the sum altogether, since even adding +0
                // would turn a -0 into +0.
                const auto column = static_cast<std::ptrdiff_t>(q * s + j) - static_cast<std::ptrdiff_t>(pad);
                if (column >= 0 && column < static_cast<std::ptrdiff_t>(width)) acc = acc + row[column] * w[j];
              }
              want[q] = acc;
            }
            row_taps3(isa, y.data(), row.data(), n, width, s, pad, w, add);
            EXPECT_TRUE(same_bits(y, want));
          }
        }
      }
    }
  }
}

// The plane call gives every output row the bits of its kernel rows' own row_taps3 calls, the
// first without add and the rest with it.
TEST(ElementLoops, PlaneTapsMatchRowTapsBitForBit) {
  const PlaneShape shapes[] = {
      // channels, multiplier, height, kh, width, n (filled in below), s, pad
      {1, 1, 1, 1, 3, 0, 1, 0},  {3, 1, 1, 1, 8, 0, 2, 1},  {4, 1, 2, 1, 17, 0, 1, 1},
      {5, 1, 1, 1, 32, 0, 2, 1}, {2, 3, 3, 1, 96, 0, 2, 2}, {64, 1, 1, 1, 16, 0, 1, 1},
      {2, 1, 1, 1, 1, 0, 1, 1},  {0, 1, 1, 1, 8, 0, 1, 1},  {2, 32, 3, 3, 96, 0, 1, 1},
      {3, 2, 5, 3, 9, 0, 2, 1},  {1, 1, 3, 3, 2, 0, 1, 1},
      // Stride-2 rows split into even and odd columns, up to the longest (64) and one past it.
      {4, 1, 1, 1, 96, 0, 2, 1}, {3, 1, 2, 1, 33, 0, 2, 1}, {3, 1, 1, 1, 128, 0, 2, 1},
      {3, 1, 1, 1, 130, 0, 2, 1},
      // One output row per plane, several kernel rows.
      {4, 1, 3, 3, 8, 0, 1, 1},  {4, 1, 3, 3, 16, 0, 2, 1},
  };
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    // Taken by value, as n is filled in for each entry.
    for (PlaneShape p : shapes) {
      // The table keeps width + 2 * pad at 3 or more and height at kh or more; a new entry has to
      // do the same or the unsigned sizes wrap. Width 130 at stride 2 and pad 1 gives 129 / 2 + 1
      // = 65 outputs, one more than width 128.
      p.n = (p.width + 2 * p.pad - 3) / p.s + 1;
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " channels " << p.channels << " x "
                                      << p.multiplier << " height " << p.height << " kh " << p.kh
                                      << " width " << p.width << " s " << p.s << " pad " << p.pad);
      const std::size_t out_channels = p.channels * p.multiplier;
      // There is no padding from above or below: height 5 with kh 3 leaves 3 output rows.
      const std::size_t out_h = p.height - p.kh + 1;
      const std::vector<float> x = inputs(p.channels * p.height * p.width, 29);
      const std::vector<float> w = inputs(out_channels * p.kh * 3, 31);
      std::vector<float> want = inputs(out_channels * out_h * p.n, 37);
      for (std::size_t o = 0; o < out_channels; ++o) {
        for (std::size_t r = 0; r < out_h; ++r) {
          for (std::size_t i = 0; i < p.kh; ++i) {
            // Each input plane feeds multiplier output planes in a row. With multiplier 2 and
            // height 5, output plane 3 reads input plane 1, so r 1 and i 2 give row 5 + 1 + 2 = 8.
            const std::size_t row = (o / p.multiplier) * p.height + r + i;
            row_taps3(isa, want.data() + (o * out_h + r) * p.n, x.data() + row * p.width, p.n,
                      p.width, p.s, p.pad, w.data() + (o * p.kh + i) * 3, i > 0);
          }
        }
      }
      // Starts from other values than want did, so an output row that keeps or adds to its old
      // contents does not match.
      std::vector<float> y = inputs(out_channels * out_h * p.n, 41);
      plane_taps3(isa, y.data(), x.data(), p, w.data());
      EXPECT_TRUE(same_bits(y, want));
    }
  }
}

// Scale and shift of a batch norm's channels as the layer worked them out one at a time.
TEST(ElementLoops, NormParamsMatchTheScalarFormulaBitForBit) {
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (std::size_t n : {0, 1, 7, 16, 33, 64}) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << n);
      const std::vector<float> weight = inputs(n, 21);
      const std::vector<float> bias = inputs(n, 22);
      const std::vector<float> mean = inputs(n, 23);
      std::vector<float> var = inputs(n, 24);
      // Only indices 0, 3, 6 and so on are made non-negative. The rest may stay below zero, where
      // the square root gives NaN, and those results are compared as well.
      for (std::size_t c = 0; c < n; c += 3) var[c] = std::fabs(var[c]);
      const float eps = 1e-5f;
      std::vector<float> want_scale(n);
      std::vector<float> want_shift(n);
      for (std::size_t c = 0; c < n; ++c) {
        // The reciprocal is rounded before the product with weight; dividing weight by the root
        // would round once and could differ in the last bit. The shift then uses this rounded
        // scale.
        want_scale[c] = (1.0f / std::sqrt(var[c] + eps)) * weight[c];
        want_shift[c] = bias[c] - mean[c] * want_scale[c];
      }
      std::vector<float> scale(n, 9.0f);
      std::vector<float> shift(n, 9.0f);
      norm_params(isa, scale.data(), shift.data(), weight.data(), bias.data(), mean.data(), var.data(), eps, n);
      EXPECT_TRUE(same_bits(scale, want_scale));
      EXPECT_TRUE(same_bits(shift, want_shift));
    }
  }
}

// The shuffled affine writes each element as affine computes it, at column k r + s of its
// output channel.
TEST(ElementLoops, ShuffledAffineMatchesThePlainOneBitForBit) {
  const std::size_t channels = 3;
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      for (std::size_t r : {1, 2, 3}) {
        const std::vector<float> x = inputs(channels * r * c.n, 5);
        const std::vector<float> scale = inputs(channels * r, 3);
        const std::vector<float> shift = inputs(channels * r, 4);
        for (bool relu : {false, true}) {
          SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n << " r " << r << " relu " << relu);
          std::vector<float> expected(x.size());
          for (std::size_t ch = 0; ch < channels * r; ++ch) {
            std::vector<float> plane(c.n);
            // The reference is the Baseline build for each isa, one whole plane at a time.
            affine(Isa::Baseline, plane.data(), x.data() + ch * c.n, c.n, scale[ch], shift[ch], relu);
            const std::size_t s = ch / channels;
            const std::size_t o = ch % channels;
            // Output channel o interleaves the r input planes o, o + channels and so on. With r 2,
            // ch 4 gives s 1 and o 1, so its element k 2 lands at n * 2 + 2 * 2 + 1.
            for (std::size_t k = 0; k < c.n; ++k) expected[o * c.n * r + k * r + s] = plane[k];
          }
          std::vector<float> out(x.size(), 9.0f);
          affine_shuffled(isa, out.data(), x.data(), channels * c.n, channels, r, c.n, scale.data(), shift.data(), relu);
          EXPECT_TRUE(same_bits(out, expected));
        }
      }
    }
  }
}

// The affine in place gives each plane the bits that affine gives it into another array.
TEST(ElementLoops, AffinePlanesInPlaceMatchThePlainOneBitForBit) {
  const std::size_t channels = 3;
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      const std::vector<float> x = inputs(channels * c.n, 6);
      const std::vector<float> scale = inputs(channels, 7);
      const std::vector<float> shift = inputs(channels, 8);
      for (bool relu : {false, true}) {
        SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n << " relu " << relu);
        std::vector<float> expected(x.size());
        for (std::size_t ch = 0; ch < channels; ++ch) {
          affine(Isa::Baseline, expected.data() + ch * c.n, x.data() + ch * c.n, c.n, scale[ch],
                 shift[ch], relu);
        }
        // A fresh copy for each relu value, because the call overwrites its input.
        std::vector<float> y = x;
        affine_planes(isa, y.data(), channels, c.n, scale.data(), shift.data(), relu);
        EXPECT_TRUE(same_bits(y, expected));
      }
    }
  }
}

// Plane o of a depthwise 1 x 1 kernel is input plane o / multiplier times w[o].
TEST(ElementLoops, ScaledPlanesMatchTheScalarFormulaBitForBit) {
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      for (std::size_t multiplier : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n << " multiplier " << multiplier);
        const std::size_t channels = 3;
        const std::size_t planes = channels * multiplier;
        const std::vector<float> x = inputs(channels * c.n, 31);
        const std::vector<float> w = inputs(planes, 32);
        std::vector<float> want(planes * c.n);
        for (std::size_t o = 0; o < planes; ++o) {
          // With multiplier 2, output plane 5 is input plane 2 times w[5]. That weight is the +0
          // from inputs, so the infinity at x index 49 of a long enough plane gives NaN rather
          // than 0.
          for (std::size_t k = 0; k < c.n; ++k) want[o * c.n + k] = w[o] * x[(o / multiplier) * c.n + k];
        }
        std::vector<float> y(planes * c.n, 9.0f);
        scale_planes(isa, y.data(), x.data(), planes, multiplier, c.n, w.data());
        EXPECT_TRUE(same_bits(y, want));
      }
    }
  }
}

// The recurrent layers' gate arithmetic: sums, products added, and the state's blend.
TEST(ElementLoops, GateLoopsMatchTheScalarFormulasBitForBit) {
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n);
      const std::vector<float> a = inputs(c.n, 41);
      const std::vector<float> b = inputs(c.n, 42);
      const std::vector<float> z = inputs(c.n, 43);
      std::vector<float> sum = inputs(c.n, 44);
      // All three results start from the same values, because each loop reads its old contents as
      // well as writing them.
      std::vector<float> product = sum;
      std::vector<float> h = sum;
      std::vector<float> want_sum = sum;
      std::vector<float> want_product = sum;
      std::vector<float> want_h = sum;
      for (std::size_t k = 0; k < c.n; ++k) {
        want_sum[k] += a[k];
        // The product is rounded before it is added; a fused multiply-add would round once and
        // could give other bits.
        want_product[k] += a[k] * b[k];
        // The right side reads the old state: z weighs what is kept and 1 - z weighs b.
        want_h[k] = z[k] * want_h[k] + (1.0f - z[k]) * b[k];
      }
      add(isa, sum.data(), a.data(), c.n);
      add_products(isa, product.data(), a.data(), b.data(), c.n);
      blend(isa, h.data(), z.data(), b.data(), c.n);
      EXPECT_TRUE(same_bits(sum, want_sum));
      EXPECT_TRUE(same_bits(product, want_product));
      EXPECT_TRUE(same_bits(h, want_h));
    }
  }
}

// Every element moves one place down, the last one staying where it was.
TEST(ElementLoops, ShiftDownMovesEveryElementOnePlace) {
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " n " << c.n);
      std::vector<float> x = inputs(c.n, 51);
      std::vector<float> want = x;
      // Written as i + 1 < n because n - 1 would wrap for an empty array. {1, 2, 3} becomes {2, 3,
      // 3}; as the call works in place, each element must be read before its place is overwritten.
      for (std::size_t i = 0; i + 1 < c.n; ++i) want[i] = x[i + 1];
      shift_down(isa, x.data(), c.n);
      EXPECT_TRUE(same_bits(x, want));
    }
  }
}

}  // namespace
}  // namespace morvex::loops
