/*
 * Compares the convolution, batch norm and block layers with slow references computed in double,
 * and checks fused or faster paths bit for bit against plainer ones. A typical test builds
 * parameters from fixed seeds, makes a layer over them, runs forward on a borrowed input and
 * compares the tensor it returns. The parameters are kept as locals because a layer refers to
 * them. Results live in the fixture's arena and are released before expect_arenas_idle looks for
 * leftovers. Allocation scopes open after the setup, since forward itself must not allocate.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layer_test_util.h"
#include "morvex/arena/arena.h"
#include "morvex/custom_layers/conv2d_norm_act.h"
#include "morvex/custom_layers/conv2d_norm_act_pixelshuffle.h"
#include "morvex/layers/batch_norm_2d.h"
#include "morvex/layers/conv2d/conv2d.h"
#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/elementwise.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace morvex {
namespace {

using layer_test::as_double;
using layer_test::at2;
using layer_test::expect_close;
using test_support::stop_message;
using layer_test::random_tensor;
using test_support::elements;
using test_support::tensor_of;

// How far float results may lie from the double references, which round far less over the same
// long sums.
constexpr double TOL = 1e-4;

// Dimensions as [N, C, H, W] (a rank-3 item gets N = 1).
struct Nchw {
  uint64_t n, c, h, w;
};

// Rank 3 or 4 is assumed; a shorter list would be read past its end.
Nchw nchw(const std::vector<uint64_t>& dims) {
  if (dims.size() == 3) return {1, dims[0], dims[1], dims[2]};
  return {dims[0], dims[1], dims[2], dims[3]};
}

// Direct convolution in double over the zero-padded input, straight from the definition.
std::vector<double> reference_conv(const Conv2d& conv, const std::vector<double>& x, Nchw s,
                                   uint64_t& out_h, uint64_t& out_w) {
  // The layer's pairs hold the row value first and the column value second.
  const auto [kh, kw] = conv.kernel_size;
  // The kernel spans dilation * (k - 1) + 1 cells, and the arithmetic is unsigned, so the padded
  // input must be at least that long. With h = 5, padding 1, dilation 1, k = 3 and stride 2 this
  // is (5 + 2 - 2 - 1) / 2 + 1 = 3 rows.
  out_h = (s.h + 2 * conv.padding[0] - conv.dilation[0] * (kh - 1) - 1) / conv.stride[0] + 1;
  out_w = (s.w + 2 * conv.padding[1] - conv.dilation[1] * (kw - 1) - 1) / conv.stride[1] + 1;
  const uint64_t group_in = s.c / conv.groups;
  const uint64_t group_out = conv.out_channels / conv.groups;
  std::vector<double> y(s.n * conv.out_channels * out_h * out_w);
  for (uint64_t n = 0; n < s.n; ++n) {
    for (uint64_t o = 0; o < conv.out_channels; ++o) {
      // Outputs are split evenly among the groups, and a group reads its own run of input
      // channels. With 4 inputs, 6 outputs and 2 groups, output 4 lies in group 4 / 3 = 1 and
      // reads channels 2 and 3.
      const uint64_t g = o / group_out;
      for (uint64_t r = 0; r < out_h; ++r) {
        for (uint64_t q = 0; q < out_w; ++q) {
          double acc = conv.bias ? conv.bias->data[o] : 0.0;
          for (uint64_t ci = 0; ci < group_in; ++ci) {
            for (uint64_t i = 0; i < kh; ++i) {
              for (uint64_t j = 0; j < kw; ++j) {
                // Signed, because a tap in the padding before the input has a negative position,
                // which unsigned arithmetic would turn into a very large one.
                const int64_t row = static_cast<int64_t>(r * conv.stride[0] + i * conv.dilation[0]) -
                                    static_cast<int64_t>(conv.padding[0]);
                const int64_t col = static_cast<int64_t>(q * conv.stride[1] + j * conv.dilation[1]) -
                                    static_cast<int64_t>(conv.padding[1]);
                // A tap outside the input would multiply a padding zero, so for finite weights
                // skipping it gives the same sum.
                if (row < 0 || col < 0 || row >= static_cast<int64_t>(s.h) ||
                    col >= static_cast<int64_t>(s.w)) {
                  continue;
                }
                const uint64_t c = g * group_in + ci;
                // A weight row holds the taps of one output, ordered by channel, kernel row and
                // kernel column. With a 3 x 3 kernel, ci = 1, i = 2, j = 0 is column (1 * 3 + 2) *
                // 3 + 0 = 15.
                acc += at2(*conv.weight, o, (ci * kh + i) * kw + j) *
                       x[((n * s.c + c) * s.h + row) * s.w + col];
              }
            }
          }
          y[((n * conv.out_channels + o) * out_h + r) * out_w + q] = acc;
        }
      }
    }
  }
  return y;
}

// Computes (v - mean) / sqrt(var + eps) * weight + bias, folded into one scale and one shift per
// channel. x is taken by value, so the caller's data stays as it was and the changed copy is
// returned.
std::vector<double> reference_batch_norm(const BatchNorm2d& bn, std::vector<double> x, Nchw s) {
  for (uint64_t n = 0; n < s.n; ++n) {
    for (uint64_t c = 0; c < s.c; ++c) {
      const double scale = bn.weight->data[c] / std::sqrt(double{bn.running_var->data[c]} + 1e-5);
      const double shift = bn.bias->data[c] - bn.running_mean->data[c] * scale;
      for (uint64_t i = 0; i < s.h * s.w; ++i) {
        double& v = x[(n * s.c + c) * s.h * s.w + i];
        v = v * scale + shift;
      }
    }
  }
  return x;
}

// columns is the number of taps of one output: input channels per group times kernel rows times
// kernel columns. Scaling the weights by 1 / sqrt(columns) keeps the sums about the same size for
// 3 taps as for 384, so one tolerance suits both. The bias has its own seed so that it does not
// repeat the weights.
Conv2dParams conv_params(uint64_t out, uint64_t columns, uint32_t seed, bool bias = false) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(columns));
  Conv2dParams p{random_tensor({out, columns}, seed, scale), std::nullopt};
  if (bias) p.bias = random_tensor({out}, seed + 1);
  return p;
}

// The tensors stand in the order weight, bias, running_mean, running_var, with one value per
// channel and a seed of their own.
BatchNorm2dParams bn_params(uint64_t channels, uint32_t seed) {
  BatchNorm2dParams p{random_tensor({channels}, seed), random_tensor({channels}, seed + 1),
                      random_tensor({channels}, seed + 2), random_tensor({channels}, seed + 3)};
  // The square root needs a variance that is not negative, and a floor of 0.5 also keeps the scale
  // from magnifying rounding errors.
  for (uint64_t c = 0; c < channels; ++c) p.running_var.data[c] = std::abs(p.running_var.data[c]) + 0.5f;
  return p;
}

// Gives a test its own arena with one mebibyte each for stack and heap and no state region.
// googletest makes a new fixture for each test, and as a member the arena outlives the test's
// local tensors, which may hand memory back as late as their destruction.
class ConvTest : public testing::Test {
 protected:
  Arena arena{0, 1 << 20, 1 << 20};

  // To be called once the test has released its own tensors, the output included. Whatever is
  // still in use then was left behind by a layer.
  void expect_arenas_idle() {
    EXPECT_EQ(arena.stack.top(), 0u);
    EXPECT_EQ(arena.stack.used(), 0u);
    EXPECT_EQ(arena.heap.used(), 0u);
  }
};

// ---- Conv2d ----

struct ConvCase {
  // Becomes part of the test name, so it has to be unique in the table and made of letters, digits
  // and underscores.
  std::string name;
  uint64_t in, out, groups;
  Pair2 kernel, stride, padding, dilation;
  // Dims of the input, [C, H, W] or [N, C, H, W].
  std::vector<uint64_t> input;
  bool bias;
  // The kind that make has to choose. In the table it is Ordinary for one group, even with a
  // single input channel, Depthwise when the groups equal a larger number of inputs, and Grouped
  // in between.
  ConvKind kind;
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class ConvCases : public ConvTest, public testing::WithParamInterface<ConvCase> {};

// Runs one row of the table against reference_conv and then checks the use of memory: no counted
// allocation, a result in the heap arena, and idle arenas once that result is released.
TEST_P(ConvCases, MatchesDirectReference) {
  const ConvCase& c = GetParam();
  const Conv2dParams params =
      conv_params(c.out, c.in / c.groups * c.kernel[0] * c.kernel[1], 3, c.bias);
  const Conv2d conv = Conv2d::make(params, c.in, c.out, c.groups, c.kernel, c.stride, c.padding,
                                   c.dilation, "conv");
  EXPECT_EQ(conv.kind, c.kind);
  Tensor x = random_tensor(Dims(std::span<const uint64_t>(c.input)), 4);
  uint64_t out_h = 0;
  uint64_t out_w = 0;
  const Nchw s = nchw(c.input);
  const std::vector<double> want = reference_conv(conv, as_double(x), s, out_h, out_w);

  // Opened after the reference, whose vectors allocate, and read before the comparison builds its
  // own.
  test_support::AllocationScope scope;
  Tensor y = conv.forward(arena, x.borrow());
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(y.storage.kind, StorageKind::Heap);
  // The output keeps the rank of the input, so a rank-3 item comes back without an N axis.
  const std::vector<uint64_t> dims = c.input.size() == 3
                                         ? std::vector<uint64_t>{c.out, out_h, out_w}
                                         : std::vector<uint64_t>{s.n, c.out, out_h, out_w};
  expect_close(y, dims, want, TOL);
  y.release();
  expect_arenas_idle();
}

// The first ten rows are layer sizes with 128 channels on at least one side; the later ones are
// small shapes that combine padding, stride, dilation, bias, two items and rank 3. For example,
// grouped_3x3_padded_strided_dilated_N2 has (5 + 2 - 2 - 1) / 2 + 1 = 3 rows and (7 + 2 - 4 - 1) /
// 1 + 1 = 5 columns, so its output is [2, 6, 3, 5].
INSTANTIATE_TEST_SUITE_P(
    Forms, ConvCases,
    testing::Values(
        ConvCase{"erb_stage0_3x3_general", 1, 128, 1, {3, 3}, {1, 1}, {0, 1}, {1, 1}, {1, 1, 3, 32}, false, ConvKind::Ordinary},
        ConvCase{"erb_stage1_depthwise_1x3_stride2", 128, 128, 128, {1, 3}, {1, 2}, {0, 1}, {1, 1}, {1, 128, 1, 32}, false, ConvKind::Depthwise},
        ConvCase{"erb_stage3_depthwise_1x3", 128, 128, 128, {1, 3}, {1, 1}, {0, 1}, {1, 1}, {1, 128, 1, 8}, false, ConvKind::Depthwise},
        ConvCase{"df_stage0_depthwise_3x3_multiplier64", 2, 128, 2, {3, 3}, {1, 1}, {0, 1}, {1, 1}, {1, 2, 3, 96}, false, ConvKind::Depthwise},
        ConvCase{"pointwise_1x1_block_copy", 128, 128, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 128, 1, 32}, false, ConvKind::Ordinary},
        ConvCase{"upsample_pointwise_to_2C", 128, 256, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 128, 1, 8}, false, ConvKind::Ordinary},
        ConvCase{"erb_skip_depthwise_1x1", 128, 128, 128, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 128, 1, 8}, false, ConvKind::Depthwise},
        ConvCase{"erb_mask_conv_1x3_columns", 128, 1, 1, {1, 3}, {1, 1}, {0, 1}, {1, 1}, {1, 128, 1, 32}, false, ConvKind::Ordinary},
        ConvCase{"df_skip_conv_grouped_1x1", 128, 10, 2, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 128, 1, 96}, false, ConvKind::Grouped},
        ConvCase{"upsample_depthwise_1x3_unpadded", 128, 128, 128, {1, 3}, {1, 1}, {0, 0}, {1, 1}, {1, 128, 1, 10}, false, ConvKind::Depthwise},
        ConvCase{"grouped_3x3_padded_strided_dilated_N2", 4, 6, 2, {3, 3}, {2, 1}, {1, 1}, {1, 2}, {2, 4, 5, 7}, true, ConvKind::Grouped},
        ConvCase{"ordinary_1x3_stride2_padded_rows", 3, 4, 1, {1, 3}, {2, 2}, {1, 1}, {1, 1}, {2, 3, 3, 7}, true, ConvKind::Ordinary},
        ConvCase{"depthwise_general_dilated", 3, 6, 3, {3, 3}, {1, 1}, {1, 2}, {1, 2}, {1, 3, 4, 9}, true, ConvKind::Depthwise},
        ConvCase{"depthwise_general_2x2", 2, 2, 2, {2, 2}, {1, 1}, {0, 0}, {1, 1}, {2, 3, 4}, true, ConvKind::Depthwise},
        ConvCase{"depthwise_1x3_padded_rows_strided", 2, 4, 2, {1, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 2, 3, 7}, true, ConvKind::Depthwise},
        ConvCase{"depthwise_3x3_padded_strided", 2, 2, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 2, 5, 6}, true, ConvKind::Depthwise},
        ConvCase{"depthwise_1x1_strided", 2, 4, 2, {1, 1}, {2, 3}, {0, 0}, {1, 1}, {2, 2, 3, 7}, true, ConvKind::Depthwise},
        ConvCase{"ordinary_rank3_item", 2, 3, 1, {2, 3}, {1, 1}, {1, 0}, {1, 1}, {2, 4, 5}, true, ConvKind::Ordinary},
        ConvCase{"ordinary_1x1_two_items_in_place", 3, 5, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {2, 3, 2, 4}, true, ConvKind::Ordinary},
        ConvCase{"grouped_1x1_rank3_into_row_blocks", 4, 6, 2, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {4, 2, 3}, true, ConvKind::Grouped}),
    [](const testing::TestParamInfo<ConvCase>& info) { return info.param.name; });

// The arguments are input size, padding, dilation, kernel and stride. For 32 bins, (32 + 2 - 2 -
// 1) / 2 + 1 = 15 + 1 = 16, and the same settings take 16 on to 8.
TEST_F(ConvTest, OutputSizes) {
  EXPECT_EQ(conv_output_size(3, 0, 1, 3, 1), 1u);
  EXPECT_EQ(conv_output_size(32, 1, 1, 3, 2), 16u);
  EXPECT_EQ(conv_output_size(16, 1, 1, 3, 2), 8u);
  EXPECT_EQ(stop_message([&] { conv_output_size(16, 1, 1, 3, 0); }),
            "attempt to divide by zero");
  // The reach is 1 * (3 - 1) + 1 = 3 cells. An unpadded input of 2 is shorter, and without this
  // stop the unsigned subtraction would wrap around to a huge size.
  EXPECT_EQ(stop_message([&] { conv_output_size(2, 0, 1, 3, 1); }),
            "Conv2d kernel reach 3 exceeds the padded input size 2");
}

// Three ones slide over 1, 2, 3 with a zero on each side: 0 + 1 + 2 = 3, 1 + 2 + 3 = 6 and 2 + 3 +
// 0 = 5. Small whole numbers are exact in float, so plain equality is right.
TEST_F(ConvTest, OrdinaryOneByThreeOfASmallRow) {
  Conv2dParams params{tensor_of({1, 3}, {1, 1, 1}), std::nullopt};
  const Conv2d conv = Conv2d::make(params, 1, 1, 1, {1, 3}, {1, 1}, {0, 1}, {1, 1}, "conv");
  Tensor x = tensor_of({1, 1, 3}, {1, 2, 3});
  Tensor y = conv.forward(arena, x.borrow());
  EXPECT_EQ(elements(y), (std::vector<float>{3, 6, 5}));
}

TEST_F(ConvTest, DepthwiseMultiplierReadsOneInputChannel) {
  // Channel 1 of the input is zero: outputs 64 to 127 see nothing but their (absent) bias.
  Conv2dParams params = conv_params(128, 9, 1);
  const Conv2d conv = Conv2d::make(params, 2, 128, 2, {3, 3}, {1, 1}, {0, 1}, {1, 1}, "conv");
  Tensor x = random_tensor({1, 2, 3, 8}, 2);
  // A channel of this input has 3 * 8 = 24 elements, so channel 1 is elements 24 to 47.
  for (uint64_t i = 24; i < 48; ++i) x.data[i] = 0;
  Tensor y = conv.forward(arena, x.borrow());
  // With 128 outputs over 2 inputs, outputs 0 to 63 read channel 0. Three rows under a 3-row
  // kernel give one output row of 8 columns, hence 64 * 8 values from that channel.
  for (uint64_t i = 0; i < 64 * 8; ++i) ASSERT_NE(y.data[i], 0.0f) << i;
  for (uint64_t i = 64 * 8; i < 128 * 8; ++i) ASSERT_EQ(y.data[i], 0.0f) << i;
}

// The direct depthwise kernels add the taps of each output that fall inside the input to 0,
// row by row and left to right, the three taps of a row in one pass where all lie inside.
// A float sum in that order, written out here, must match them exactly over widths that leave
// that all-tap stretch empty, short or long, column strides 1 to 3 and paddings on both axes.
TEST_F(ConvTest, DepthwiseDirectAddsTheTapsInOrder) {
  constexpr uint64_t C = 2;
  constexpr uint64_t M = 2;  // channel multiplier
  for (const Pair2 kernel : {Pair2{1, 3}, Pair2{3, 3}}) {
    for (const uint64_t w : {1, 2, 3, 4, 5, 8, 13}) {
      for (const uint64_t sw : {1, 2, 3}) {
        for (const uint64_t pw : {0, 1, 2}) {
          for (const uint64_t ph : {0, 1}) {
            // The 3-row kernel walks 4 rows with stride 2: one output row without row padding, (4
            // - 2 - 1) / 2 + 1 = 1, and two with it. The 1-row kernel with row padding has output
            // rows that lie wholly in the padding and must come out as 0.
            const uint64_t h = kernel[0] == 3 ? 4 : 2;
            // Three taps do not fit a narrower padded row, and conv_output_size would stop on it.
            // Widths 1 and 2 are thus skipped without column padding but run with it.
            if (w + 2 * pw < 3) continue;
            const Pair2 stride{kernel[0] == 3 ? 2u : 1u, sw};
            SCOPED_TRACE(testing::Message() << "kernel " << kernel[0] << "x3 width " << w
                                            << " stride " << sw << " padding " << ph << "," << pw);
            const Conv2dParams params = conv_params(C * M, kernel[0] * 3, 5);
            const Conv2d conv = Conv2d::make(params, C, C * M, C, kernel, stride, {ph, pw}, {1, 1}, "conv");
            ASSERT_EQ(conv.kind, ConvKind::Depthwise);
            Tensor x = random_tensor({C, h, w}, 6);
            const uint64_t out_h = conv_output_size(h, ph, 1, kernel[0], stride[0]);
            const uint64_t out_w = conv_output_size(w, pw, 1, 3, sw);
            std::vector<float> want;
            for (uint64_t o = 0; o < C * M; ++o) {
              for (uint64_t y = 0; y < out_h; ++y) {
                for (uint64_t q = 0; q < out_w; ++q) {
                  // A float, not a double as in reference_conv, because the rounding of this order
                  // of additions is what the test compares.
                  float acc = 0.0f;
                  for (uint64_t i = 0; i < kernel[0]; ++i) {
                    for (uint64_t j = 0; j < 3; ++j) {
                      const int64_t r = static_cast<int64_t>(y * stride[0] + i) - static_cast<int64_t>(ph);
                      const int64_t col = static_cast<int64_t>(q * sw + j) - static_cast<int64_t>(pw);
                      if (r < 0 || col < 0 || r >= static_cast<int64_t>(h) || col >= static_cast<int64_t>(w)) continue;
                      // o / M is the input channel: with M = 2, outputs 2 and 3 read channel 1.
                      acc += x.data[((o / M) * h + r) * w + col] * params.weight.data[o * kernel[0] * 3 + i * 3 + j];
                    }
                  }
                  want.push_back(acc);
                }
              }
            }
            Tensor y = conv.forward(arena, x.borrow());
            EXPECT_EQ(elements(y), want);
            y.release();
            expect_arenas_idle();
          }
        }
      }
    }
  }
}

// The 1 x 1 depthwise kernel checks its whole input walk once; a strided input inside its
// tensor takes the unchecked loop, and one whose last element lies past its len the
// element-checked one, which stops there.
TEST_F(ConvTest, DepthwiseOneByOneReadsThroughStridesWithinTheInput) {
  Conv2dParams params = conv_params(4, 1, 7, /*bias=*/true);
  const Conv2d conv = Conv2d::make(params, 2, 4, 2, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv");
  Tensor source = random_tensor({2, 3, 10}, 8);
  Tensor view = source.borrow();  // every other column: [2, 3, 5]
  // The view keeps the rank of 3 and the len of 60 from source; only shape and strides change. Its
  // last element sits at 30 + 2 * 10 + 4 * 2 = 58, inside those 60.
  view.shape = {1, 2, 3, 5};
  view.strides = {60, 30, 10, 2};
  // reference_conv indexes its input as a dense array, so it needs a contiguous copy of the
  // strided view.
  Tensor copy = view.to_contiguous(arena.stack);
  uint64_t out_h = 0;
  uint64_t out_w = 0;
  const std::vector<double> want = reference_conv(conv, as_double(copy), {1, 2, 3, 5}, out_h, out_w);
  Tensor y = conv.forward(arena, view.borrow());
  expect_close(y, {4, 3, 5}, want, 1e-6);
  y.release();
  copy.release();

  // The shape [2, 3, 10] still reaches index 59, while a len of 59 ends at index 58.
  Tensor short_input = source.borrow();
  short_input.len = 59;
  EXPECT_EQ(stop_message([&] { conv.forward(arena, short_input.borrow()); }),
            "index out of bounds: the len is 59 but the index is 59");
  expect_arenas_idle();
}

// Ordinary and grouped convolutions multiply through their weight's transposed copy wherever
// the kernel takes the product: the output has the bits of the multiply through the weight
// itself, for every group, item and column matrix, and the forward allocates nothing.
TEST_F(ConvTest, TransposedWeightsGiveTheBitsOfTheWeightsThemselves) {
  struct Case {
    const char* name;
    uint64_t in, out, groups;
    Pair2 kernel, stride, padding;
    std::vector<uint64_t> input;
  };
  const Case cases[] = {
      {"pointwise_at_8", 64, 64, 1, {1, 1}, {1, 1}, {0, 0}, {1, 64, 1, 8}},
      {"pointwise_to_2C_two_items", 64, 128, 1, {1, 1}, {1, 1}, {0, 0}, {2, 64, 1, 8}},
      {"grouped_1x1_odd_channels", 39, 99, 3, {1, 1}, {1, 1}, {0, 0}, {1, 39, 1, 5}},
      {"grouped_1x1_five_groups_rank3", 35, 170, 5, {1, 1}, {1, 1}, {0, 0}, {35, 2, 3}},
      {"grouped_1x1_narrow_rows", 16, 64, 2, {1, 1}, {1, 1}, {0, 0}, {1, 16, 1, 3}},
      {"grouped_1x1_few_outputs", 64, 10, 2, {1, 1}, {1, 1}, {0, 0}, {1, 64, 1, 96}},
      {"ordinary_3x3_columns", 3, 67, 1, {3, 3}, {1, 1}, {0, 1}, {1, 3, 3, 7}},
      {"grouped_1x3_strided", 6, 96, 3, {1, 3}, {1, 2}, {0, 1}, {1, 6, 1, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t columns = c.in / c.groups * c.kernel[0] * c.kernel[1];
    const Conv2dParams params = conv_params(c.out, columns, 17, /*bias=*/true);
    const Conv2d conv =
        Conv2d::make(params, c.in, c.out, c.groups, c.kernel, c.stride, c.padding, {1, 1}, "conv");
    // Without a transposed copy both runs would take the same path and the comparison would prove
    // nothing.
    ASSERT_NE(conv.weight_columns, nullptr);
    // A copy of the layer with its transposed weights taken away has to multiply through the
    // weight itself.
    Conv2d through_weight = conv;
    through_weight.weight_columns = nullptr;
    Tensor x = random_tensor(Dims(std::span<const uint64_t>(c.input)), 18);
    Tensor want = through_weight.forward(arena, x.borrow());
    test_support::AllocationScope scope;
    Tensor got = conv.forward(arena, x.borrow());
    EXPECT_EQ(scope.count(), 0u);
    // The dims are asserted first because the loop below reads b at the indices of a and so relies
    // on equal lengths.
    ASSERT_EQ(std::vector<uint64_t>(got.dims().begin(), got.dims().end()),
              std::vector<uint64_t>(want.dims().begin(), want.dims().end()));
    const std::vector<float> a = elements(got);
    const std::vector<float> b = elements(want);
    // Bits are compared because == on floats takes 0 and -0 as equal and NaN as different from
    // itself. Counting the differences reports one failure per case rather than one per element.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      differ += std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i]);
    }
    EXPECT_EQ(differ, 0u);
    got.release();
    want.release();
    expect_arenas_idle();
  }
}

TEST_F(ConvTest, BiasShorterThanTheChannelsBiasesOnlyItsLength) {
  Conv2dParams params{tensor_of({4, 1}, {1, 1, 1, 1}), tensor_of({2}, {10, 20})};
  // Borrows the weight of params instead of copying it, so both sets read the same values.
  const Conv2dParams unbiased{params.weight.borrow(), std::nullopt};
  Conv2d conv = Conv2d::make(unbiased, 4, 4, 4, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv");
  // conv keeps this address, so params has to outlive it.
  conv.bias = &*params.bias;  // built by hand: make would refuse it
  Tensor x = tensor_of({4, 1, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  Tensor y = conv.forward(arena, x.borrow());
  // Unit depthwise weights copy the input, so the change is the bias alone: 10 on channel 0, 20 on
  // channel 1, and nothing on channels 2 and 3, which have no entry.
  EXPECT_EQ(elements(y), (std::vector<float>{11, 12, 23, 24, 5, 6, 7, 8}));
  EXPECT_EQ(stop_message([&] { Conv2d::make(params, 4, 4, 4, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv"); }),
            "conv bias has dims [2], expected [4]");
}

TEST_F(ConvTest, Stops) {
  Conv2dParams params = conv_params(4, 2, 1);
  const Conv2d conv = Conv2d::make(params, 2, 4, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv");
  Tensor x2 = random_tensor({2, 5}, 2);
  EXPECT_EQ(stop_message([&] { conv.forward(arena, x2.borrow()); }),
            "Conv2D only works for 3D and 4D inputs");
  // A column matrix over 3 input channels does not chain with 2-column weights.
  Tensor x3 = random_tensor({1, 3, 1, 5}, 2);
  EXPECT_EQ(stop_message([&] { conv.forward(arena, x3.borrow()); }),
            "matmul operands do not chain: [4, 2] x [3, 5] into [4, 5]");
  // The 1 x 1 block copy is only right without stride.
  Conv2d strided = conv;
  // Stride 2 over 6 columns gives (6 - 1) / 2 + 1 = 3 output columns, so 2 channels need 6
  // elements where the input has 12. The length check stops the copy.
  strided.stride = {1, 2};
  Tensor x = random_tensor({1, 2, 1, 6}, 2);
  EXPECT_EQ(stop_message([&] { strided.forward(arena, x.borrow()); }),
            "assertion `left == right` failed\n  left: 6\n right: 12");
  // The stopped calls must leave nothing behind either: tensors a forward had taken from the
  // arenas are given back while the exception unwinds it.
  expect_arenas_idle();

  // The text starts with the name handed to make, so a wrong weight can be traced to its layer. A
  // 1 x 3 kernel over 2 channels needs 2 * 1 * 3 = 6 columns.
  EXPECT_EQ(stop_message([&] { Conv2d::make(params, 2, 4, 1, {1, 3}, {1, 1}, {0, 0}, {1, 1}, "erb_stage1 conv"); }),
            "erb_stage1 conv weight has dims [4, 2], expected [4, 6]");
  EXPECT_EQ(stop_message([&] { Conv2d::make(params, 2, 4, 0, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv"); }),
            "attempt to divide by zero");
}

// ---- BatchNorm2d ----

TEST_F(ConvTest, BatchNormScalesAndShifts) {
  // Channel 0 has variance 0, so eps alone keeps the division finite: 1 / sqrt(1e-5) = 316.2278.
  // Channel 1 gives (5 - 3) / 2 * 2 + 1 = 3 and (3 - 3) / 2 * 2 + 1 = 1, apart from the small
  // effect of eps.
  BatchNorm2dParams params{tensor_of({2}, {1, 2}), tensor_of({2}, {0, 1}), tensor_of({2}, {0, 3}),
                           tensor_of({2}, {0, 4})};
  const BatchNorm2d bn(params, 2);
  EXPECT_EQ(std::bit_cast<uint32_t>(bn.eps), 0x3727c5acu);
  Tensor x = tensor_of({1, 2, 1, 2}, {1, -2, 5, 3});
  Tensor y = bn.forward(arena, x.borrow());
  EXPECT_NEAR(y.data[0], 316.2278, 1e-3);
  EXPECT_NEAR(y.data[1], -632.4555, 1e-3);
  EXPECT_NEAR(y.data[2], 3.0, 1e-5);
  EXPECT_NEAR(y.data[3], 1.0, 1e-5);
}

TEST_F(ConvTest, BatchNormOfAStridedInputMatchesTheContiguousCopy) {
  const BatchNorm2dParams params = bn_params(3, 1);
  const BatchNorm2d bn(params, 3);
  Tensor source = random_tensor({2, 4, 3, 5}, 2);
  Tensor permuted = source.borrow();
  // The strides go from {60, 15, 5, 1} to {60, 5, 15, 1}: channels step by 5 and rows by 15, so
  // the plane of a channel is no longer one run of memory.
  permuted.permute_in_place({0, 2, 1, 3});  // [2, 3, 4, 5], strided
  ASSERT_FALSE(permuted.is_contiguous());
  Tensor copy = permuted.to_contiguous(arena.stack);
  const std::vector<double> want = reference_batch_norm(bn, as_double(copy), {2, 3, 4, 5});
  test_support::AllocationScope scope;
  // The view can be moved in because source still owns the memory it looks at.
  Tensor a = bn.forward(arena, std::move(permuted));
  EXPECT_EQ(scope.count(), 0u);
  Tensor b = bn.forward(arena, copy.borrow());
  expect_close(a, {2, 3, 4, 5}, want, 1e-5);
  // Both inputs hold the same values in the same logical order, so the strided and the contiguous
  // path have to agree exactly, not just within the tolerance.
  EXPECT_EQ(elements(a), elements(b));
  EXPECT_TRUE(a.is_contiguous());
}

// ReLU inside the batch norm's pass gives what relu_inplace gives after it, NaN included.
TEST_F(ConvTest, BatchNormWithReluMatchesReluAfterwards) {
  const BatchNorm2dParams params = bn_params(3, 4);
  const BatchNorm2d bn(params, 3);
  Tensor source = random_tensor({2, 4, 3, 5}, 9);
  source.data[7] = std::nanf("");
  source.data[31] = -std::numeric_limits<float>::infinity();
  Tensor contiguous = source.borrow();
  // The same 120 floats are read once as a dense [2, 3, 4, 5] tensor and once through permuted
  // strides, so the NaN and the infinity go through both kinds of input.
  set_contiguous_dims(contiguous, {2, 3, 4, 5});
  Tensor strided = source.borrow();
  strided.permute_in_place({0, 2, 1, 3});
  for (Tensor* x : {&contiguous, &strided}) {
    Tensor plain = bn.forward(arena, x->borrow());
    relu_inplace(plain);
    Tensor fused = bn.forward(arena, x->borrow(), /*relu=*/true);
    // The vectors are compared with ==, and NaN is unequal to itself, so a NaN left in either
    // result fails here. The ReLU has to turn it into a number on both paths.
    EXPECT_EQ(elements(fused), elements(plain));
    fused.release();
    plain.release();
  }
  expect_arenas_idle();
}

TEST_F(ConvTest, BatchNormStops) {
  BatchNorm2dParams params = bn_params(3, 1);
  const BatchNorm2d bn(params, 3);
  // The same text comes from two causes: this input has 3 dims where a fourth is read, while wide
  // has 4 channels for only 3 statistics.
  Tensor x = random_tensor({3, 4, 5}, 2);
  EXPECT_EQ(stop_message([&] { bn.forward(arena, x.borrow()); }),
            "index out of bounds: the len is 3 but the index is 3");
  Tensor wide = random_tensor({1, 4, 1, 2}, 2);
  EXPECT_EQ(stop_message([&] { bn.forward(arena, wide.borrow()); }),
            "index out of bounds: the len is 3 but the index is 3");
  // The constructor checks dims and names the tensor at fault, so a wrong parameter shows before a
  // forward runs.
  params.running_var = Tensor::owned({4});
  EXPECT_EQ(stop_message([&] { BatchNorm2d(params, 3); }),
            "BatchNorm2d running_var has dims [4], expected [3]");
}

// ---- Conv2dNormAct ----

Conv2dNormActParams block_params(uint64_t in, uint64_t out, uint64_t groups, Pair2 kernel,
                                 bool pointwise, bool batch_norm = true) {
  Conv2dNormActParams p{conv_params(out, in / groups * kernel[0] * kernel[1], 10), std::nullopt, std::nullopt};
  if (pointwise) p.pointwise = conv_params(out, out, 20);
  if (batch_norm) p.batch_norm = bn_params(out, 30);
  return p;
}

// Fills the config by position, in another order than the parameters: lookahead stands before
// freq_stride. The literal 1 and the two true values are the same for every config made here.
Conv2dNormActConfig block_config(uint64_t in, uint64_t out, Pair2 kernel, uint64_t freq_stride,
                                 Activation activation = Activation::ReLU,
                                 bool time_padding = false, uint64_t lookahead = 0) {
  return {kernel, in, out, lookahead, freq_stride, 1, activation, true, time_padding, true};
}

// A block's settings and input, with what the block has to derive from them: the group count, the
// kind of its main convolution and the need for a pointwise one.
struct BlockCase {
  std::string name;
  uint64_t in, out;
  Pair2 kernel;
  uint64_t freq_stride;
  Activation activation;
  bool time_padding;
  uint64_t lookahead;
  std::vector<uint64_t> input;
  uint64_t groups;        // expected group count of the main convolution
  ConvKind kind;          // and its kind
  bool pointwise;         // whether the block needs a pointwise convolution
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockCases : public ConvTest, public testing::WithParamInterface<BlockCase> {};

// Recomputes the block step by step in double: time padding, main convolution, pointwise
// convolution if there is one, batch norm, activation. The table's group count has already sized
// the weights, so it is checked against the block's own choice first.
TEST_P(BlockCases, MatchesConvolutionsNormAndActivation) {
  const BlockCase& c = GetParam();
  const Conv2dNormActParams params = block_params(c.in, c.out, c.groups, c.kernel, c.pointwise);
  const Conv2dNormAct block(
      block_config(c.in, c.out, c.kernel, c.freq_stride, c.activation, c.time_padding, c.lookahead),
      params);
  EXPECT_EQ(block.conv.groups, c.groups);
  EXPECT_EQ(block.conv.kind, c.kind);
  EXPECT_EQ(block.pointwise.has_value(), c.pointwise);

  Tensor x = random_tensor(Dims(std::span<const uint64_t>(c.input)), 5);
  Nchw s = nchw(c.input);
  std::vector<double> v = as_double(x);
  // Frequency padding has no step here, as it belongs to the convolution and reference_conv
  // applies it. In time_padded_tanh, 3 frames with one added at each end become 5, and the 3-row
  // kernel brings them back to 3.
  if (block.padding) {  // time padding: zero frames before (top) and after (bottom)
    const uint64_t top = block.padding->top;
    const uint64_t h = s.h + top + block.padding->bottom;
    std::vector<double> padded(s.n * s.c * h * s.w);
    for (uint64_t p = 0; p < s.n * s.c; ++p) {
      // p counts the planes over items and channels. A plane moves down by top rows inside its
      // taller copy, whose other rows stay zero.
      for (uint64_t i = 0; i < s.h * s.w; ++i) padded[(p * h + top) * s.w + i] = v[p * s.h * s.w + i];
    }
    v = padded;
    s.h = h;
  }
  uint64_t oh = 0;
  uint64_t ow = 0;
  v = reference_conv(block.conv, v, s, oh, ow);
  // The main convolution already gives out channels, and its output size is the input size of the
  // pointwise convolution and of the batch norm.
  s = {s.n, c.out, oh, ow};
  if (block.pointwise) v = reference_conv(*block.pointwise, v, s, oh, ow);
  v = reference_batch_norm(*block.batch_norm, v, s);
  for (double& e : v) {
    switch (c.activation) {
      case Activation::ReLU: e = std::max(e, 0.0); break;
      case Activation::Sigmoid: e = 1 / (1 + std::exp(-e)); break;
      case Activation::Tanh: e = std::tanh(e); break;
      case Activation::Linear: break;
    }
  }
  test_support::AllocationScope scope;
  Tensor y = block.forward(arena, x.borrow());
  EXPECT_EQ(scope.count(), 0u);
  // The expected dims have rank 4, so rows of the table need rank-4 inputs.
  expect_close(y, {s.n, c.out, oh, ow}, v, TOL);
  y.release();
  expect_arenas_idle();
}

// In these rows the group count is the greatest common divisor of in and out: 128 and 10 give 2, 4
// and 6 give 2, 3 and 8 give 1. A pointwise convolution is expected where there is more than one
// group and the kernel is larger than 1 x 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, BlockCases,
    testing::Values(
        BlockCase{"erb_stage0", 1, 128, {3, 3}, 1, Activation::ReLU, false, 2, {1, 1, 3, 32}, 1, ConvKind::Ordinary, false},
        BlockCase{"erb_stage1", 128, 128, {1, 3}, 2, Activation::ReLU, true, 0, {1, 128, 1, 32}, 128, ConvKind::Depthwise, true},
        BlockCase{"erb_stage3", 128, 128, {1, 3}, 1, Activation::ReLU, true, 0, {1, 128, 1, 8}, 128, ConvKind::Depthwise, true},
        BlockCase{"df_stage0", 2, 128, {3, 3}, 1, Activation::ReLU, false, 2, {1, 2, 3, 96}, 2, ConvKind::Depthwise, true},
        BlockCase{"df_stage1", 128, 128, {1, 3}, 2, Activation::ReLU, true, 0, {1, 128, 1, 96}, 128, ConvKind::Depthwise, true},
        BlockCase{"erb_skip", 128, 128, {1, 1}, 1, Activation::ReLU, true, 0, {1, 128, 1, 16}, 128, ConvKind::Depthwise, false},
        BlockCase{"erb_mask_conv", 128, 1, {1, 3}, 1, Activation::Sigmoid, true, 0, {1, 128, 1, 32}, 1, ConvKind::Ordinary, false},
        BlockCase{"df_skip_conv", 128, 10, {1, 1}, 1, Activation::ReLU, true, 0, {1, 128, 1, 96}, 2, ConvKind::Grouped, false},
        BlockCase{"small_df_stage0", 2, 64, {3, 3}, 1, Activation::ReLU, false, 2, {1, 2, 3, 96}, 2, ConvKind::Depthwise, true},
        BlockCase{"time_padded_tanh", 4, 6, {3, 3}, 1, Activation::Tanh, true, 1, {2, 4, 3, 5}, 2, ConvKind::Grouped, true},
        BlockCase{"coprime_linear", 3, 8, {1, 3}, 1, Activation::Linear, true, 0, {1, 3, 2, 6}, 1, ConvKind::Ordinary, false}),
    [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

TEST_F(ConvTest, BlockConstruction) {
  // A coprime separable block has no pointwise convolution even when the record carries one.
  const Conv2dNormActParams with_pointwise = block_params(3, 128, 1, {1, 3}, true);
  EXPECT_FALSE(Conv2dNormAct(block_config(3, 128, {1, 3}, 1), with_pointwise).pointwise);
  // 128 inputs and 128 outputs give 128 groups, which need a pointwise convolution to mix the
  // channels, so leaving its weights out has to stop.
  const Conv2dNormActParams missing = block_params(128, 128, 128, {1, 3}, false);
  EXPECT_EQ(stop_message([&] { Conv2dNormAct(block_config(128, 128, {1, 3}, 1), missing); }),
            "Conv2dNormAct is configured with a separable layer but no weights were provided");

  const Conv2dNormActParams p = block_params(1, 4, 1, {3, 3}, false);
  // Builds a block with a 3 x 3 kernel and returns its time padding, which is empty when there is
  // no padding step.
  auto padding_of = [&](bool time_padding, uint64_t lookahead) {
    return Conv2dNormAct(block_config(1, 4, {3, 3}, 1, Activation::ReLU, time_padding, lookahead), p).padding;
  };
  // A kernel of 3 rows needs 2 extra frames to keep the length. lookahead of them go after the
  // input and the rest before it, so 2 puts both at the bottom and 0 puts both at the top.
  const std::optional<PadSpec> after = padding_of(true, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::vector<uint64_t>({after->left, after->right, after->top, after->bottom}),
            (std::vector<uint64_t>{0, 0, 0, 2}));
  const std::optional<PadSpec> before = padding_of(true, 0);
  ASSERT_TRUE(before);
  EXPECT_EQ(std::vector<uint64_t>({before->left, before->right, before->top, before->bottom}),
            (std::vector<uint64_t>{0, 0, 2, 0}));
  EXPECT_FALSE(padding_of(false, 2));
  // Three frames after the input would leave 2 - 3 = -1 before it.
  EXPECT_EQ(stop_message([&] { padding_of(true, 3); }),
            "Conv2dNormAct lookahead 3 does not fit a time kernel of 3");
  // A one-row kernel needs no extra frames, so there is no padding step even when time padding is
  // asked for. Frequency padding goes to the convolution itself: one column on each side for a
  // width of 3, none for a width of 1.
  const Conv2dNormActParams one = block_params(4, 4, 4, {1, 1}, false);
  EXPECT_FALSE(Conv2dNormAct(block_config(4, 4, {1, 1}, 1, Activation::ReLU, true, 0), one).padding);
  EXPECT_EQ(Conv2dNormAct(block_config(4, 4, {1, 1}, 1), one).conv.padding, (Pair2{0, 0}));
  EXPECT_EQ(Conv2dNormAct(block_config(1, 4, {3, 3}, 1), p).conv.padding, (Pair2{0, 1}));

  Conv2dNormActParams wrong = block_params(128, 128, 128, {1, 3}, true);
  wrong.pointwise->weight = Tensor::owned({128, 64});
  EXPECT_EQ(stop_message([&] { Conv2dNormAct(block_config(128, 128, {1, 3}, 1), wrong); }),
            "Conv2dNormAct pointwise weight has dims [128, 64], expected [128, 128]");
}

TEST_F(ConvTest, BlockWithoutBatchNormTakesARank3Input) {
  // The last argument leaves out the batch norm. The output must then still have rank 3, like the
  // input.
  const Conv2dNormActParams p = block_params(2, 2, 2, {1, 3}, true, false);
  const Conv2dNormAct block(block_config(2, 2, {1, 3}, 1, Activation::Linear), p);
  Tensor x = random_tensor({2, 1, 4}, 1);
  Tensor y = block.forward(arena, x.borrow());
  EXPECT_EQ(y.ndim, 3u);
}

TEST_F(ConvTest, SigmoidEnds) {
  // The ends are exact in float: for -100, exp(100) overflows to infinity and 1 / (1 + infinity)
  // is 0; for 100, adding exp(-100) to 1 is lost in rounding.
  Tensor t = tensor_of({3}, {0, -100, 100});
  sigmoid_inplace(t);
  EXPECT_EQ(elements(t), (std::vector<float>{0.5f, 0.0f, 1.0f}));
}

// ---- pixel shuffle ----

TEST_F(ConvTest, PermuteInPlaceRewritesDimsAndStrides) {
  Tensor t = arena.stack.alloc_tensor({2, 3, 4, 5});
  // Axis i of the result is the source axis given in slot i. The strides of [2, 3, 4, 5] are {60,
  // 20, 5, 1}, so {0, 2, 3, 1} picks {60, 5, 1, 20}, and the data stays where it is.
  t.permute_in_place({0, 2, 3, 1});
  EXPECT_EQ(std::vector<uint64_t>(t.dims().begin(), t.dims().end()), (std::vector<uint64_t>{2, 4, 5, 3}));
  EXPECT_EQ(t.strides, (Strides4{60, 5, 1, 20}));
  EXPECT_THROW(t.permute_in_place({0, 1, 2, 4}), InternalError);
  Tensor m = arena.stack.alloc_tensor({3, 4});
  m.permute_in_place({1, 0, 2, 3});  // the slots beyond the rank only need to be below 4
  EXPECT_EQ(m.strides, (Strides4{12, 12, 1, 4}));
  // Axis 2 is below 4 but not below the rank of 2, and it stands in a slot that the rank uses.
  EXPECT_THROW(m.permute_in_place({2, 0, 0, 0}), InternalError);
}

// Identity batch norm over `channels`: weight sqrt(1 + eps), mean 0, var 1, bias 0.
BatchNorm2dParams identity_bn(uint64_t channels) {
  BatchNorm2dParams p{Tensor::owned({channels}), Tensor::owned({channels}),
                      Tensor::owned({channels}), Tensor::owned({channels})};
  for (uint64_t c = 0; c < channels; ++c) {
    // This weight cancels the division by sqrt(var + eps) at variance 1. bias and running_mean are
    // not written here and count on Tensor::owned starting at zero.
    p.weight.data[c] = std::sqrt(1.0f + 1e-5f);
    p.running_var.data[c] = 1.0f;
  }
  return p;
}

TEST_F(ConvTest, PixelShuffleInterleavesChannelBlocks) {
  // Unit depthwise weights and the identity batch norm pass the input on. Its values are not
  // negative, so a ReLU changes nothing either and the shuffle shows alone.
  Conv2dParams unit{tensor_of({4, 1}, {1, 1, 1, 1}), std::nullopt};
  const Conv2d conv = Conv2d::make(unit, 4, 4, 4, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv");
  const BatchNorm2dParams bnp = identity_bn(4);
  const Conv2dNormActPixelShuffle block({0, 0, 0, 0}, conv, std::nullopt, BatchNorm2d(bnp, 4), 2, 2);
  Tensor x = tensor_of({1, 4, 1, 2}, {0, 1, 10, 11, 20, 21, 30, 31});
  Tensor y = block.forward(arena, x.borrow());
  ASSERT_EQ(std::vector<uint64_t>(y.dims().begin(), y.dims().end()), (std::vector<uint64_t>{1, 2, 1, 4}));
  // Output channel 0 alternates between input channels 0 and 2, and channel 1 between 1 and 3. The
  // comparison is near, not exact, because the batch norm's scale may round.
  const std::vector<float> want{0, 20, 1, 21, 10, 30, 11, 31};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.data[i], want[i], 1e-4) << i;
  y.release();
  expect_arenas_idle();
}

// (input offset, output offset) of every element of a pixel shuffle of r C channels of
// [frames, bins] planes into C channels of [frames, bins r]: output channel c, bin b r + s
// comes from input channel s C + c, bin b.
std::vector<std::pair<uint64_t, uint64_t>> shuffled_pairs(uint64_t items, uint64_t C, uint64_t r,
                                                          uint64_t frames, uint64_t bins) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t n = 0; n < items; ++n) {
    for (uint64_t c = 0; c < C; ++c) {
      for (uint64_t t = 0; t < frames; ++t) {
        for (uint64_t b = 0; b < bins; ++b) {
          for (uint64_t s = 0; s < r; ++s) {
            // With C = 3, r = 2, 2 frames and 3 bins, the element n = 0, c = 1, t = 1, b = 2, s =
            // 1 is read at ((3 + 1) * 2 + 1) * 3 + 2 = 29 and written at (1 * 2 + 1) * 6 + 2 * 2 +
            // 1 = 23.
            pairs.emplace_back(((n * C * r + s * C + c) * frames + t) * bins + b,
                               ((n * C + c) * frames + t) * bins * r + b * r + s);
          }
        }
      }
    }
  }
  return pairs;
}

// Output channel c, bin b r + s comes from input channel s C + c, bin b, in every item
// and frame.
TEST_F(ConvTest, PixelShuffleMovesEachItemAndFrame) {
  const uint64_t C = 3;
  const uint64_t r = 2;
  Conv2dParams unit{Tensor::owned({C * r, 1}), std::nullopt};
  for (uint64_t i = 0; i < C * r; ++i) unit.weight.data[i] = 1;
  const Conv2d conv =
      Conv2d::make(unit, C * r, C * r, C * r, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "conv");
  const BatchNorm2dParams bnp = identity_bn(C * r);
  const Conv2dNormActPixelShuffle block({0, 0, 0, 0}, conv, std::nullopt,
                                        BatchNorm2d(bnp, C * r), r, C);
  const uint64_t items = 2, frames = 2, bins = 3;
  Tensor x = Tensor::owned({items, C * r, frames, bins});
  // An element holds its own offset, 0 to 71, so a misplaced one is off by at least 1, far above
  // the tolerance, and its value tells where it came from.
  for (uint64_t i = 0; i < x.len; ++i) x.data[i] = static_cast<float>(i);
  Tensor y = block.forward(arena, x.borrow());
  ASSERT_EQ(std::vector<uint64_t>(y.dims().begin(), y.dims().end()),
            (std::vector<uint64_t>{items, C, frames, bins * r}));
  for (const auto& [from, to] : shuffled_pairs(items, C, r, frames, bins)) {
    EXPECT_NEAR(y.data[to], x.data[from], 1e-3) << from;
  }
  y.release();
  expect_arenas_idle();
}

// The shuffle inside the batch norm's pass gives the bits of the batch norm, ReLU, then the
// shuffle as separate passes.
TEST_F(ConvTest, ShuffledBatchNormMatchesBatchNormThenShuffle) {
  const uint64_t C = 40;  // more than one block of channels
  const uint64_t r = 2;
  const uint64_t items = 2, frames = 3, bins = 7;
  const BatchNorm2dParams params = bn_params(C * r, 6);
  const BatchNorm2d bn(params, C * r);
  Tensor x = random_tensor({items, C * r, frames, bins}, 8);
  x.data[3] = std::nanf("");
  Tensor plain = bn.forward(arena, x.borrow(), /*relu=*/true);
  test_support::AllocationScope scope;
  Tensor fused = bn.forward_shuffled(arena, x.borrow(), r, /*relu=*/true);
  EXPECT_EQ(scope.count(), 0u);
  ASSERT_EQ(std::vector<uint64_t>(fused.dims().begin(), fused.dims().end()),
            (std::vector<uint64_t>{items, C, frames, bins * r}));
  for (const auto& [from, to] : shuffled_pairs(items, C, r, frames, bins)) {
    // plain is not shuffled, so the pairs do that step: fused at to has to equal plain at from.
    // Comparing bits also makes the sign of a zero count.
    EXPECT_EQ(std::bit_cast<uint32_t>(fused.data[to]), std::bit_cast<uint32_t>(plain.data[from])) << from;
  }
  fused.release();
  plain.release();
  expect_arenas_idle();
}

// The batch norm over its input in place gives the bits of the one into a new tensor, with and
// without ReLU, for more channels than one block of statistics.
TEST_F(ConvTest, BatchNormInPlaceMatchesBatchNormIntoANewTensor) {
  const uint64_t C = 70;
  const BatchNorm2dParams params = bn_params(C, 5);
  const BatchNorm2d bn(params, C);
  Tensor x = random_tensor({2, C, 3, 7}, 10);
  x.data[4] = std::nanf("");
  for (bool relu : {false, true}) {
    Tensor want = bn.forward(arena, x.borrow(), relu);
    // forward_in_place overwrites its tensor, so both passes start from a fresh copy while x keeps
    // the input.
    Tensor y = x.to_contiguous(arena.stack);
    test_support::AllocationScope scope;
    bn.forward_in_place(y, relu);
    EXPECT_EQ(scope.count(), 0u);
    for (uint64_t i = 0; i < want.len; ++i) {
      // Without ReLU the NaN passes through the arithmetic into both results, and == would then
      // fail although the bits agree.
      EXPECT_EQ(std::bit_cast<uint32_t>(y.data[i]), std::bit_cast<uint32_t>(want.data[i])) << i;
    }
    y.release();
    want.release();
  }
  expect_arenas_idle();
}

TEST_F(ConvTest, UpsampleBlockMatchesReference) {
  const uint64_t C = 128;
  const uint64_t F = 8;
  const Conv2dParams main = conv_params(C, 3, 1);
  const Conv2dParams point = conv_params(2 * C, C, 2);
  const BatchNorm2dParams bnp = bn_params(2 * C, 3);
  // This convolution has no padding of its own. The block adds a column left and right through {1,
  // 1, 0, 0}, so 8 bins become 10 and the kernel of 3 brings them back to 8.
  const Conv2d conv = Conv2d::make(main, C, C, C, {1, 3}, {1, 1}, {0, 0}, {1, 1}, "conv");
  const Conv2d pointwise = Conv2d::make(point, C, 2 * C, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "pointwise");
  const Conv2dNormActPixelShuffle block({1, 1, 0, 0}, conv, pointwise, BatchNorm2d(bnp, 2 * C), 2, C);

  Tensor x = random_tensor({1, C, 1, F}, 4);
  // Reference: pad one column each side, convolve, pointwise, norm, ReLU, shuffle.
  std::vector<double> v(C * (F + 2));
  for (uint64_t c = 0; c < C; ++c) {
    for (uint64_t f = 0; f < F; ++f) v[c * (F + 2) + f + 1] = x.data[c * F + f];
  }
  uint64_t oh = 0;
  uint64_t ow = 0;
  v = reference_conv(conv, v, {1, C, 1, F + 2}, oh, ow);
  v = reference_conv(pointwise, v, {1, C, 1, F}, oh, ow);
  v = reference_batch_norm(block.batch_norm, v, {1, 2 * C, 1, F});
  std::vector<double> want(C * 2 * F);
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t c = 0; c < C; ++c) {
      // Bin f of channel k * C + c goes to bin 2 * f + k of output channel c: channel 130 at bin 3
      // lands in channel 2 at bin 7.
      for (uint64_t f = 0; f < F; ++f) want[c * 2 * F + f * 2 + k] = std::max(v[(k * C + c) * F + f], 0.0);
    }
  }
  test_support::AllocationScope scope;
  Tensor y = block.forward(arena, x.borrow());
  EXPECT_EQ(scope.count(), 0u);
  expect_close(y, {1, C, 1, 2 * F}, want, TOL);
  y.release();
  expect_arenas_idle();

  // A shuffle into 129 channels wants 2 * 129 = 258 channels, while the pointwise convolution and
  // the batch norm both have 256.
  EXPECT_EQ(stop_message([&] { Conv2dNormActPixelShuffle({1, 1, 0, 0}, conv, pointwise, BatchNorm2d(bnp, 2 * C), 2, C + 1); }),
            "Conv2dNormActPixelShuffle needs 2 x 129 channels into its shuffle, its layers give 256 and 256");
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// The weight shapes stored in the built-in models, written out (large C 128 and small C 64):
// every block builds from them with the settings the network gives it.
struct StoredBlock {
  std::string name;
  uint64_t in, out;
  Pair2 kernel;
  // Dims of the main weight, [out, in / groups * kernel rows * kernel columns]. For df_skip_conv,
  // 128 inputs in 2 groups under a 1 x 1 kernel give [10, 64].
  std::vector<uint64_t> conv;
  // Empty where the block must do without one; a block that did need it would stop for lack of
  // weights.
  std::optional<std::vector<uint64_t>> pointwise;
};

void PrintTo(const StoredBlock& b, std::ostream* os) { *os << b.name; }

class StoredShapes : public testing::TestWithParam<StoredBlock> {};

// Only shapes matter here, since no forward runs, so fresh tensors serve as weights. The frequency
// stride of 1 is good for all rows because a stride does not enter the shape of a weight.
TEST_P(StoredShapes, BuildWithoutAStop) {
  const StoredBlock& b = GetParam();
  Conv2dNormActParams p{{Tensor::owned(Dims(std::span<const uint64_t>(b.conv))), std::nullopt},
                        std::nullopt, bn_params(b.out, 1)};
  if (b.pointwise) p.pointwise = Conv2dParams{Tensor::owned(Dims(std::span<const uint64_t>(*b.pointwise))), std::nullopt};
  EXPECT_EQ(stop_message([&] { Conv2dNormAct(block_config(b.in, b.out, b.kernel, 1), p); }), "<no stop>");
}

// The small rows halve the 128 channels, and the columns follow where they count input channels:
// the mask convolution goes from 128 * 3 = 384 to 64 * 3 = 192.
INSTANTIATE_TEST_SUITE_P(
    BuiltIn, StoredShapes,
    testing::Values(StoredBlock{"erb_stage0", 1, 128, {3, 3}, {128, 9}, std::nullopt},
                    StoredBlock{"erb_stage1", 128, 128, {1, 3}, {128, 3}, std::vector<uint64_t>{128, 128}},
                    StoredBlock{"df_stage0", 2, 128, {3, 3}, {128, 9}, std::vector<uint64_t>{128, 128}},
                    StoredBlock{"erb_skip", 128, 128, {1, 1}, {128, 1}, std::nullopt},
                    StoredBlock{"erb_mask_conv", 128, 1, {1, 3}, {1, 384}, std::nullopt},
                    StoredBlock{"df_skip_conv", 128, 10, {1, 1}, {10, 64}, std::nullopt},
                    StoredBlock{"small_erb_stage1", 64, 64, {1, 3}, {64, 3}, std::vector<uint64_t>{64, 64}},
                    StoredBlock{"small_df_stage0", 2, 64, {3, 3}, {64, 9}, std::vector<uint64_t>{64, 64}},
                    StoredBlock{"small_erb_mask_conv", 64, 1, {1, 3}, {1, 192}, std::nullopt},
                    StoredBlock{"small_df_skip_conv", 64, 10, {1, 1}, {10, 32}, std::nullopt}),
    [](const testing::TestParamInfo<StoredBlock>& info) { return info.param.name; });

// The upsampling's depthwise kernel padding the frequency axis itself, with no padded copy of
// the input, gives the bits of the copy padded with zeros for finite weights, also around
// infinite, NaN and signed zero inputs.
TEST_F(ConvTest, UpsampleWithTheKernelsOwnPaddingGivesThePaddedBits) {
  const uint64_t c = 8;
  const Conv2dParams main = conv_params(c, 3, 51);
  const Conv2dParams point = conv_params(2 * c, c, 52);
  const BatchNorm2dParams bnp = bn_params(2 * c, 53);
  // Builds a block over the shared parameters, so that two blocks differ only in who pads: the
  // block before its convolution, or the convolution itself.
  const auto block = [&](PadSpec padding, Pair2 conv_padding) {
    return Conv2dNormActPixelShuffle(
        padding, Conv2d::make(main, c, c, c, {1, 3}, {1, 1}, conv_padding, {1, 1}, "conv"),
        Conv2d::make(point, c, 2 * c, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "pointwise"),
        BatchNorm2d(bnp, 2 * c), 2, c);
  };
  // A padding zero times a finite weight is a zero and leaves the sum as it is, just as skipping
  // the tap does. With an infinite weight the product would be NaN, so the two would differ.
  const Conv2dNormActPixelShuffle padded = block({1, 1, 0, 0}, {0, 0});
  const Conv2dNormActPixelShuffle own = block({}, {0, 1});
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (const uint64_t width : {uint64_t{3}, uint64_t{8}, uint64_t{16}, uint64_t{40}}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    Tensor x = random_tensor({1, c, 1, width}, 54);
    // Elements 0, 7, 14 and 21 take the four values in turn, and the cycle repeats in longer
    // inputs. At width 3 the infinity at 14 falls in column 2 and the NaN at 21 in column 0, right
    // beside the padding.
    for (uint64_t i = 0; i < x.len; i += 7) x.data[i] = special[(i / 7) % 4];
    Tensor want = padded.forward(arena, x.borrow());
    Tensor got = own.forward(arena, x.borrow());
    ASSERT_EQ(got.len, want.len);
    // memcmp looks at raw bytes, so a NaN matches a NaN with the same bits and -0 does not match
    // 0.
    EXPECT_EQ(std::memcmp(got.data, want.data, got.len * sizeof(float)), 0);
    got.release();
    want.release();
  }
  expect_arenas_idle();
}

TEST(StoredShapes, UpsampleLayersBuild) {
  for (const uint64_t c : {uint64_t{128}, uint64_t{64}}) {
    const Conv2dParams main{Tensor::owned({c, 3}), std::nullopt};
    const Conv2dParams point{Tensor::owned({2 * c, c}), std::nullopt};
    const BatchNorm2dParams bnp = bn_params(2 * c, 1);
    // The two convolutions and the batch norm are made inside the callable, so a stop from one of
    // them is caught as well as one from the block.
    EXPECT_EQ(stop_message([&] {
                Conv2dNormActPixelShuffle(
                    {1, 1, 0, 0}, Conv2d::make(main, c, c, c, {1, 3}, {1, 1}, {0, 0}, {1, 1}, "conv"),
                    Conv2d::make(point, c, 2 * c, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "pointwise"),
                    BatchNorm2d(bnp, 2 * c), 2, c);
              }),
              "<no stop>");
  }
}

}  // namespace
}  // namespace morvex
