/*
 * Checks the linear and recurrent layers by running them beside plain loop models in double
 * precision and comparing the results. Builder functions turn a shape and a seed into weights, and
 * the same weights go to the layer and to its model, so a mismatch points to the arithmetic or the
 * layout. The fixture gives each test fresh arenas, and outputs must be released before the check
 * that those arenas are idle. The recurrent model carries its state from call to call as the layer
 * does, so both must see the same inputs in the same order. Other tests pin the exact stop
 * messages for bad shapes and missing weights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "layer_test_util.h"
#include "morvex/arena/arena.h"
#include "morvex/custom_layers/squeezed_gru.h"
#include "morvex/layers/linear.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "support/tensor_helpers.h"

namespace morvex {
namespace {

using layer_test::as_double;
using layer_test::expect_close;
using test_support::stop_message;
using layer_test::random_tensor;
using test_support::elements;

// Absolute tolerance for float results against double references. Tests on small shapes pass
// tighter values of their own.
constexpr double TOL = 1e-4;

// Each group gets an [in / groups, out / groups] weight from seed + g and a bias from seed + 100 +
// g, so weights and biases draw from different seeds. Groups must not be zero, because the sizes
// are divided by it. A remainder is dropped: 10 inputs in 3 groups give weights with 3 rows.
GroupedLinearParams grouped_params(uint64_t in, uint64_t out, uint64_t groups, uint32_t seed,
                                   bool bias = true) {
  GroupedLinearParams p;
  p.groups = groups;
  // Shrinking the weights with the square root of the fan-in keeps the sums of similar size for
  // narrow and wide layers. With 768 inputs per group the scale is about 0.036. The max avoids a
  // division by zero when there are fewer inputs than groups.
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<uint64_t>(in / groups, 1)));
  // The bound keeps writes inside the slot array even if more groups are requested than it holds.
  for (uint64_t g = 0; g < std::min<uint64_t>(groups, MAX_LINEAR_GROUPS); ++g) {
    LinearParams lp{random_tensor({in / groups, out / groups}, seed + g, scale), std::nullopt};
    if (bias) lp.bias = random_tensor({out / groups}, seed + 100 + g, scale);
    p.linears[g] = std::move(lp);
  }
  return p;
}

// rows x (groups x out / groups) from rows x in, group g reading columns [g gi, (g + 1) gi).
std::vector<double> reference_grouped(const GroupedLinearParams& p, uint64_t groups,
                                      const std::vector<double>& x, uint64_t rows, uint64_t in,
                                      bool relu = false) {
  // Both the group width and the columns read follow from floor division, while rows stay in
  // apart. For in = 10 and 3 groups, gi is 3, the groups read columns 0-2, 3-5 and 6-8, and column
  // 9 is skipped. The output width comes from group 0, so all groups must share it.
  const uint64_t gi = in / groups;
  const uint64_t go = p.linears[0]->weight.dims()[1];
  std::vector<double> y(rows * groups * go);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < groups; ++g) {
      const LinearParams& lp = *p.linears[g];
      for (uint64_t j = 0; j < go; ++j) {
        double s = lp.bias ? lp.bias->data[j] : 0.0;
        // The weight is read through its strides, so its storage order does not matter here; the
        // bias is read straight from data and has to be contiguous.
        for (uint64_t i = 0; i < gi; ++i) s += x[r * in + g * gi + i] * layer_test::at2(lp.weight, i, j);
        y[r * groups * go + g * go + j] = relu ? std::max(s, 0.0) : s;
      }
    }
  }
  return y;
}

class LayerTest : public testing::Test {
 protected:
  Arena arena{1 << 16, 1 << 20, 1 << 20};

  // Needs every arena tensor of the test to be released first. The state arena is left out on
  // purpose, since a GRU keeps its hidden state there between calls.
  void expect_arenas_idle() {
    EXPECT_EQ(arena.stack.top(), 0u);
    EXPECT_EQ(arena.stack.used(), 0u);
    EXPECT_EQ(arena.heap.used(), 0u);
  }
};

// ---- Linear and GroupedLinear ----

struct GroupedCase {
  uint64_t input_size, output_size, groups;
  std::vector<uint64_t> input_dims;
  bool bias;
};

void PrintTo(const GroupedCase& c, std::ostream* os) {
  *os << c.input_size << "->" << c.output_size << " in " << c.groups << " groups, input rank "
      << c.input_dims.size() << (c.bias ? "" : ", no bias");
}

class GroupedLinearCases : public LayerTest, public testing::WithParamInterface<GroupedCase> {};

TEST_P(GroupedLinearCases, MatchesReferenceAndFreesItsWorkingMemory) {
  const GroupedCase& c = GetParam();
  const GroupedLinearParams params = grouped_params(c.input_size, c.output_size, c.groups, 7, c.bias);
  const GroupedLinear layer({c.input_size, c.output_size, c.groups}, params);
  Tensor x = random_tensor(Dims(std::span<const uint64_t>(c.input_dims)), 3);
  const uint64_t rows = x.element_count() / c.input_size;
  const std::vector<double> want =
      reference_grouped(params, c.groups, as_double(x), rows, c.input_size);

  // The scope opens only after the input and the reference exist, and its count is read before the
  // vectors below are built, so forward alone is measured.
  test_support::AllocationScope scope;
  Tensor y = layer.forward(arena, x.borrow());
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(y.storage.kind, StorageKind::Heap);
  EXPECT_TRUE(y.is_contiguous());
  std::vector<uint64_t> dims = c.input_dims;
  // The last dimension is rounded down to a whole number of columns per group; the leading
  // dimensions pass through unchanged.
  dims.back() = c.groups * (c.output_size / c.groups);
  expect_close(y, dims, want, TOL);
  // The output lives in the arena's heap, so the idle check would fail without this release.
  y.release();
  expect_arenas_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GroupedLinearCases,
    testing::Values(GroupedCase{6144, 1024, 8, {1, 6144}, true},      // df_embedding
                    GroupedCase{6144, 1024, 8, {1, 1, 6144}, true},   // the same, batch-first
                    GroupedCase{2048, 512, 8, {1, 1, 2048}, true},    // embedding_gru in
                    GroupedCase{512, 960, 8, {1, 1, 512}, true},      // coef_linear
                    GroupedCase{10, 6, 3, {2, 10}, true},             // column 9 in no group
                    GroupedCase{12, 8, 4, {2, 3, 12}, false},         // several rows, no bias
                    GroupedCase{16, 16, 1, {3, 16}, true}));          // one group

// One row runs through all groups at once; every output keeps the bits of its group's own
// product and bias, as a row among several gets them. The shapes are the small model's.
TEST_F(LayerTest, GroupedLinearOneRowHasTheBitsOfEachGroupAlone) {
  struct Shape {
    uint64_t in, out;
  };
  for (const Shape& s : {Shape{3072, 512}, Shape{1024, 256}, Shape{256, 256}, Shape{256, 960},
                         Shape{256, 512}}) {
    SCOPED_TRACE(std::to_string(s.in) + "->" + std::to_string(s.out));
    const GroupedLinearParams params = grouped_params(s.in, s.out, 8, 11, true);
    const GroupedLinear layer({s.in, s.out, 8}, params);
    Tensor x = random_tensor({1, 1, s.in}, 5);
    Tensor y = layer.forward(arena, x.borrow());
    const uint64_t gi = s.in / 8;
    const uint64_t go = s.out / 8;
    std::size_t differ = 0;
    for (uint64_t g = 0; g < 8; ++g) {
      // Each group is rerun by itself on a copy of its own gi input columns, through the group's
      // Linear rather than the grouped forward.
      const auto lo = static_cast<int64_t>(g * gi);
      Tensor row = Tensor::owned({1, gi});
      std::copy(x.data + lo, x.data + lo + static_cast<int64_t>(gi), row.data);
      Tensor alone = Tensor::owned({1, go});
      layer.linears[g].forward_into(row, alone);
      for (uint64_t j = 0; j < go; ++j) {
        // Comparing bit patterns is stricter than ==, which would let 0.0 and -0.0 pass as equal.
        // Differences are counted, so a bad shape gives one failure instead of one per element.
        differ += std::bit_cast<uint32_t>(alone.data[j]) !=
                  std::bit_cast<uint32_t>(y.data[g * go + j]);
      }
    }
    EXPECT_EQ(differ, 0u);
    y.release();
    expect_arenas_idle();
  }
}

TEST_F(LayerTest, GroupedLinearTakesGroupColumnsInOrder) {
  // One-hot weights make each output column copy one input column of its group.
  GroupedLinearParams params;
  for (uint64_t g = 0; g < 2; ++g) {
    // The entries not set below must be zero for the expected output to hold.
    LinearParams lp{Tensor::owned({3, 2}), std::nullopt};
    lp.weight.data[0 * 2 + 0] = 1;  // out 0 <- in 0 of the group
    lp.weight.data[2 * 2 + 1] = 1;  // out 1 <- in 2 of the group
    params.linears[g] = std::move(lp);
  }
  // Seven inputs in two groups give 3 columns each: group 0 sees 10, 11, 12 and yields 10, 12;
  // group 1 sees 13, 14, 15 and yields 13, 15. The seventh column, 16, belongs to no group.
  const GroupedLinear layer({7, 4, 2}, params);
  Tensor x = test_support::tensor_of({1, 7}, {10, 11, 12, 13, 14, 15, 16});
  Tensor y = layer.forward(arena, x.borrow());
  EXPECT_EQ(elements(y), (std::vector<float>{10, 12, 13, 15}));
}

TEST_F(LayerTest, LinearOnStridedRank3InputMatchesItsContiguousCopy) {
  LinearParams params{random_tensor({4, 5}, 1), random_tensor({5}, 2)};
  const Linear linear(params, 4, 5);
  Tensor big = random_tensor({2, 3, 8}, 3);
  // Keeping columns 2 to 5 of 8 leaves rows that are 4 wide but 8 apart in memory. The assertion
  // below makes sure that the strided path is really what gets tested.
  const Tensor strided = big.slice({{0, SLICE_END}, {0, SLICE_END}, {2, 6}});
  ASSERT_FALSE(strided.is_contiguous());
  Tensor copy = strided.to_contiguous(arena.stack);
  Tensor copied_in = Tensor::owned({2, 3, 4});
  copied_in.copy_from(copy);
  // This copy sits in the arena's stack, so it has to go back before the idle check at the end;
  // copied_in is an Owned tensor and can stay.
  copy.release();

  std::vector<double> want(2 * 3 * 5);
  const std::vector<float> xs = elements(strided);
  // The two leading axes, 2 x 3, are treated as 6 independent rows.
  for (uint64_t r = 0; r < 6; ++r) {
    for (uint64_t j = 0; j < 5; ++j) {
      double s = params.bias->data[j];
      for (uint64_t i = 0; i < 4; ++i) s += xs[r * 4 + i] * params.weight.data[i * 5 + j];
      want[r * 5 + j] = s;
    }
  }
  Tensor a = linear.forward(arena, strided.borrow());
  expect_close(a, {2, 3, 5}, want, 1e-5);
  Tensor b = linear.forward(arena, copied_in.borrow());
  // The reference allows rounding error, but the two layouts must agree exactly, so the input's
  // strides may not change the result of the arithmetic.
  EXPECT_EQ(elements(a), elements(b));
  b.release();
  a.release();
  expect_arenas_idle();
}

// The groups write straight into column blocks of one output: a strided input, several rows
// and a bias must give the reference, and its contiguous copy the very same floats.
TEST_F(LayerTest, GroupedLinearOnStridedRank3InputMatchesItsContiguousCopy) {
  const GroupedLinearParams params = grouped_params(12, 9, 3, 5, true);
  const GroupedLinear layer({12, 9, 3}, params);
  Tensor big = random_tensor({2, 3, 16}, 4);
  // Columns 3 to 14 give the 12 inputs, 4 for each group, with a gap of 4 floats between rows and
  // a start that is not at the front of the buffer.
  const Tensor strided = big.slice({{0, SLICE_END}, {0, SLICE_END}, {3, 15}});
  ASSERT_FALSE(strided.is_contiguous());
  Tensor copied_in = Tensor::owned({2, 3, 12});
  copied_in.copy_from(strided);
  const std::vector<double> want = reference_grouped(params, 3, as_double(copied_in), 6, 12);

  Tensor a = layer.forward(arena, strided.borrow());
  expect_close(a, {2, 3, 9}, want, TOL);
  Tensor b = layer.forward(arena, copied_in.borrow());
  EXPECT_EQ(elements(a), elements(b));
  b.release();
  a.release();
  expect_arenas_idle();
}

TEST_F(LayerTest, LinearAcceptsTransposedWeightsAndConsumesHeapInput) {
  // A weight stored column-major ([in, out] viewed with strides (1, in)).
  Tensor stored = random_tensor({5, 4}, 4);
  // Dims and strides have four slots, and a rank-2 tensor uses the last two. Element (i, j) lies
  // at i + 4 j in stored, so (2, 3) is at 14. The view owns nothing, so stored must outlive it.
  const Tensor weight(TensorStorage{StorageKind::Borrowed}, stored.data, stored.len, 2,
                      {1, 1, 4, 5}, {20, 20, 1, 4});
  LinearParams params{weight.borrow(), std::nullopt};
  const Linear linear(params, 4, 5);
  // The input comes from the arena's heap and is moved into forward below, which makes the layer
  // responsible for giving it back.
  Tensor x = arena.heap.alloc_tensor({2, 4});
  for (uint64_t i = 0; i < 8; ++i) x.data[i] = static_cast<float>(i) - 3.5f;
  std::vector<double> want(10);
  for (uint64_t r = 0; r < 2; ++r) {
    for (uint64_t j = 0; j < 5; ++j) {
      for (uint64_t i = 0; i < 4; ++i) want[r * 5 + j] += x.data[r * 4 + i] * stored.data[j * 4 + i];
    }
  }
  Tensor y = linear.forward(arena, std::move(x));
  expect_close(y, {2, 5}, want, 1e-5);
  y.release();
  expect_arenas_idle();  // the consumed input went back to the arena
}

TEST_F(LayerTest, GroupedLinearStops) {
  GroupedLinearParams missing = grouped_params(64, 32, 8, 1);
  // Both configurations below split into groups of 8 inputs and 4 outputs (64 / 8 and 32 / 4, 32 /
  // 8 and 16 / 4), so the remaining weights fit either one and only the use of slot 5 differs.
  missing.linears[5].reset();
  EXPECT_EQ(stop_message([&] { GroupedLinear({64, 32, 8}, missing); }),
            "Item should exist");
  EXPECT_NO_THROW(GroupedLinear({32, 16, 4}, missing));  // slot 5 is never looked at
  EXPECT_EQ(stop_message([&] { GroupedLinear({64, 32, 0}, missing); }),
            "attempt to divide by zero");

  const GroupedLinearParams params = grouped_params(64, 32, 8, 1);
  const GroupedLinear layer({64, 32, 8}, params);
  Tensor x4 = random_tensor({1, 1, 1, 64}, 2);
  EXPECT_EQ(stop_message([&] { layer.forward(arena, x4.borrow()); }),
            "4-dimensional inputs are not supported");
  // With 8 columns per group, 56 inputs satisfy groups 0 to 6; the last group wants columns 56 to
  // 63, which gives the offsets in the message.
  Tensor narrow = random_tensor({1, 56}, 2);
  EXPECT_EQ(stop_message([&] { layer.forward(arena, narrow.borrow()); }),
            "Slice out of bounds: offset 56, end offset 64, len 56");

  GroupedLinearParams empty_bias = grouped_params(8, 8, 1, 1);
  // A bias that is present but empty counts as a wrong shape, not as a layer without bias.
  empty_bias.linears[0]->bias = Tensor::owned({0});
  EXPECT_EQ(stop_message([&] { GroupedLinear({8, 8, 1}, empty_bias); }),
            "Linear bias has dims [0], expected [8]");
}

TEST_F(LayerTest, GroupedLinearRefusesWeightsOfTheWrongShape) {
  GroupedLinearParams params = grouped_params(6144, 1024, 8, 1);
  EXPECT_NO_THROW(GroupedLinear({6144, 1024, 8}, params));
  // 2048 / 8 asks for 256 output columns per group, while the stored weights have 128.
  EXPECT_EQ(stop_message([&] { GroupedLinear({6144, 2048, 8}, params); }),
            "Linear weight has dims [768, 128], expected [768, 256]");
  params.linears[3]->bias = Tensor::owned({127});
  EXPECT_EQ(stop_message([&] { GroupedLinear({6144, 1024, 8}, params); }),
            "Linear bias has dims [127], expected [128]");
  // The element count is right here, but the rank is not: a bias must be a vector.
  params.linears[3]->bias = Tensor::owned({1, 128});
  EXPECT_EQ(stop_message([&] { GroupedLinear({6144, 1024, 8}, params); }),
            "Linear bias has dims [1, 128], expected [128]");
  // A view whose strides reach past its elements.
  params.linears[3]->bias.reset();
  // The dimensions are the expected ones, yet with a row stride of 129 the last element would sit
  // at 767 x 129 + 127 = 99070, beyond the 98304 floats that exist. The bad bias is dropped first
  // so that this weight is the only fault left.
  Tensor small = Tensor::owned({768 * 128});
  params.linears[2]->weight = Tensor(TensorStorage{StorageKind::Borrowed}, small.data, small.len,
                                     2, {1, 1, 768, 128}, {0, 0, 129, 1});
  EXPECT_EQ(stop_message([&] { GroupedLinear({6144, 1024, 8}, params); }),
            "Linear weight addresses elements outside its 98304 elements");
}

TEST_F(LayerTest, LinearRefusesAnInputOfTheWrongWidth) {
  LinearParams params{random_tensor({4, 5}, 1), std::nullopt};
  const Linear linear(params, 4, 5);
  Tensor x = random_tensor({2, 3}, 2);
  EXPECT_EQ(stop_message([&] { linear.forward(arena, x.borrow()); }),
            "Linear expects 4 input features, got 3");
  // Its single dimension equals the expected width, so only the rank can be the reason for the
  // stop.
  Tensor v = random_tensor({4}, 2);
  EXPECT_EQ(stop_message([&] { linear.forward(arena, v.borrow()); }),
            "Linear needs an input of rank 2 or more, got rank 1");
}

// ---- SqueezedGru ----

struct GruShape {
  uint64_t input_size, hidden, layers, groups;
  // When empty, there is no output projection and the layer's output is hidden wide.
  std::optional<uint64_t> output_size;
};

// Seeds are spread out (1000 per GRU layer, 5000 for the output projection) so that no two tensors
// of the small layer counts used here share a seed. The GRU matrices are [H, 3 H], one block of H
// columns per gate and one for the candidate.
SqueezedGruParams gru_params(const GruShape& s, uint32_t seed) {
  SqueezedGruParams p;
  p.linear_in = grouped_params(s.input_size, s.hidden, s.groups, seed);
  p.gru.num_layers = s.layers;
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.hidden));
  for (uint64_t l = 0; l < s.layers; ++l) {
    const uint32_t base = seed + 1000 * (l + 1);
    p.gru.layers[l] = GruLayerParams{random_tensor({s.hidden, 3 * s.hidden}, base, scale),
                                     random_tensor({s.hidden, 3 * s.hidden}, base + 1, scale),
                                     random_tensor({3 * s.hidden}, base + 2, scale),
                                     random_tensor({3 * s.hidden}, base + 3, scale)};
  }
  if (s.output_size) p.linear_out = grouped_params(s.hidden, *s.output_size, s.groups, seed + 5000);
  return p;
}

SqueezedGruConfig gru_config(const GruShape& s, bool batch_first = true) {
  // The fields are filled by position, so a reordering in SqueezedGruConfig must be mirrored here.
  return {s.output_size, s.layers, s.groups, batch_first, true, s.input_size, s.hidden};
}

// Double-precision model of the layer: state[l][b] carries between calls.
struct ReferenceGru {
  // Held by reference, so the parameters must outlive the model.
  const SqueezedGruParams& p;
  GruShape s;
  std::vector<std::vector<std::vector<double>>> state;  // [layer][batch][H]

  static double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

  // Advances one layer by one time step and overwrites h with the new hidden vector. The input x
  // already has H entries, because the input projection runs before the first layer.
  void step(uint64_t l, std::vector<double>& h, const std::vector<double>& x) const {
    const GruLayerParams& w = *p.gru.layers[l];
    const uint64_t H = s.hidden;
    // The input and hidden sums stay separate because the reset gate scales only the hidden part
    // of the candidate, including its bias.
    std::vector<double> gi(3 * H), gh(3 * H);
    for (uint64_t j = 0; j < 3 * H; ++j) {
      gi[j] = w.bias_ih->data[j];
      gh[j] = w.bias_hh->data[j];
      for (uint64_t i = 0; i < H; ++i) {
        gi[j] += x[i] * w.weight_ih.data[i * 3 * H + j];
        gh[j] += h[i] * w.weight_hh.data[i * 3 * H + j];
      }
    }
    // Columns [0, H) hold the reset gate, [H, 2 H) the update gate and [2 H, 3 H) the candidate.
    // Overwriting h in place works because gh already contains everything needed from the old
    // vector. An update gate near 1 keeps the old value.
    for (uint64_t i = 0; i < H; ++i) {
      const double r = sigmoid(gi[i] + gh[i]);
      const double z = sigmoid(gi[H + i] + gh[H + i]);
      const double n = std::tanh(gi[2 * H + i] + r * gh[2 * H + i]);
      h[i] = z * h[i] + (1 - z) * n;
    }
  }

  // x: batch x steps x input_size, row-major; returns batch x steps x width.
  std::vector<double> run(const std::vector<double>& x, uint64_t batch, uint64_t steps) {
    const uint64_t H = s.hidden;
    // The first call fixes the batch size and starts from zeros. Later calls continue from the
    // stored vectors, so they must use the same batch size.
    if (state.empty()) {
      state.assign(s.layers, std::vector<std::vector<double>>(batch, std::vector<double>(H)));
    }
    // ReLU follows the input projection, and again the output projection at the end; the GRU
    // output itself gets none.
    std::vector<double> seq = reference_grouped(p.linear_in, s.groups, x, batch * steps, s.input_size, true);
    // A layer runs over all time steps before the next one starts. Its outputs replace its inputs
    // in seq, which then feeds the following layer. With H = 16 and 3 steps, batch 1 at step 2
    // starts at (3 + 2) x 16 = 80.
    for (uint64_t l = 0; l < s.layers; ++l) {
      for (uint64_t b = 0; b < batch; ++b) {
        for (uint64_t t = 0; t < steps; ++t) {
          const uint64_t row = (b * steps + t) * H;
          step(l, state[l][b], std::vector<double>(seq.begin() + row, seq.begin() + row + H));
          std::copy(state[l][b].begin(), state[l][b].end(), seq.begin() + row);
        }
      }
    }
    if (!s.output_size) return seq;
    return reference_grouped(*p.linear_out, s.groups, seq, batch * steps, H, true);
  }
};

struct GruCase {
  GruShape shape;
  uint64_t batch, steps, calls;
};

void PrintTo(const GruCase& c, std::ostream* os) {
  *os << "in " << c.shape.input_size << " H " << c.shape.hidden << " layers " << c.shape.layers
      << (c.shape.output_size ? " with linear_out" : "") << " B " << c.batch << " T " << c.steps
      << " x" << c.calls << " calls";
}

class SqueezedGruCases : public LayerTest, public testing::WithParamInterface<GruCase> {};

TEST_P(SqueezedGruCases, MatchesReferenceAcrossCalls) {
  const GruCase& c = GetParam();
  const SqueezedGruParams params = gru_params(c.shape, 11);
  SqueezedGru layer(gru_config(c.shape), params);
  ReferenceGru reference{params, c.shape, {}};
  const uint64_t width = c.shape.output_size.value_or(c.shape.hidden);
  // Each call gets fresh input and nothing is reset in between, so from the second call on the
  // result also depends on the carried state.
  for (uint64_t call = 0; call < c.calls; ++call) {
    Tensor x = random_tensor({c.batch, c.steps, c.shape.input_size}, 20 + call);
    const std::vector<double> want = reference.run(as_double(x), c.batch, c.steps);
    // Counting covers the first call too, so even setting up the hidden state may not use the
    // general allocator.
    test_support::AllocationScope scope;
    Tensor y = layer.forward(arena, x.borrow());
    EXPECT_EQ(scope.count(), 0u);
    expect_close(y, {c.batch, c.steps, width}, want, TOL);
    y.release();
    expect_arenas_idle();
  }
  // The state holds every layer's last hidden vector, [layers, B, H].
  std::vector<double> want_state;
  // Flattened layer first, then batch row, to match the row-major order of hidden_state.
  for (const auto& layer_state : reference.state) {
    for (const auto& row : layer_state) want_state.insert(want_state.end(), row.begin(), row.end());
  }
  expect_close(layer.hidden_state, {c.shape.layers, c.batch, c.shape.hidden}, want_state, TOL);
  // Four bytes per float, rounded up to a multiple of 64: 2 layers x 2 rows x 16 units take 256
  // bytes. The figure does not depend on the number of calls, so the state block must be reused.
  EXPECT_EQ(arena.state.used(), align64(4 * c.shape.layers * c.batch * c.shape.hidden));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SqueezedGruCases,
    testing::Values(GruCase{{2048, 512, 1, 8, std::nullopt}, 1, 1, 2},  // embedding_gru
                    GruCase{{2048, 512, 1, 8, std::nullopt}, 1, 3, 1},
                    GruCase{{512, 512, 2, 8, 1024}, 1, 1, 2},           // erb_gru
                    GruCase{{512, 512, 2, 8, std::nullopt}, 1, 3, 2},   // coef_gru
                    GruCase{{24, 16, 2, 4, 8}, 2, 3, 2}));              // batch of two

TEST_F(LayerTest, GruWithZeroWeightsOutputsZeroAndCarriesABiasedUnit) {
  const GruShape shape{4, 2, 1, 1, std::nullopt};
  SqueezedGruParams params;
  // The projection may be random, since the zero input-hidden weights cancel whatever it produces.
  // Both gates are then sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, which leaves the state
  // at exactly zero.
  params.linear_in.linears[0] = LinearParams{random_tensor({4, 2}, 1), std::nullopt};
  params.gru.layers[0] = GruLayerParams{Tensor::owned({2, 6}), Tensor::owned({2, 6}),
                                        Tensor::owned({6}), Tensor::owned({6})};
  SqueezedGru layer(gru_config(shape), params);
  Tensor x = random_tensor({1, 1, 4}, 2);
  Tensor y = layer.forward(arena, x.borrow());
  EXPECT_EQ(elements(y), (std::vector<float>{0, 0}));
  y.release();

  // Only the candidate bias of unit 1 set to c: unit 1 follows h = 0.5 h + 0.5 tanh(c).
  const float c = 0.8f;
  // With H = 2 the candidate block starts at index 4, so index 5 is unit 1. The change is made
  // before the second layer is constructed from these parameters.
  params.gru.layers[0]->bias_ih->data[2 * 2 + 1] = c;
  SqueezedGru biased(gru_config(shape), params);
  Tensor first = biased.forward(arena, x.borrow());
  EXPECT_FLOAT_EQ(first.data[1], 0.5f * std::tanh(c));
  EXPECT_EQ(first.data[0], 0.0f);
  first.release();
  // The state from the first call is halved and the same amount added again: about 0.332 after one
  // call and 0.498 after two.
  Tensor second = biased.forward(arena, x.borrow());
  EXPECT_NEAR(second.data[1], 0.5f * 0.5f * std::tanh(c) + 0.5f * std::tanh(c), 1e-6);
  second.release();

  // A reset brings back the first call's output.
  biased.reset_hidden_state();
  Tensor again = biased.forward(arena, x.borrow());
  EXPECT_FLOAT_EQ(again.data[1], 0.5f * std::tanh(c));
  again.release();
  expect_arenas_idle();
}

TEST_F(LayerTest, GruOneCallOfThreeStepsEqualsThreeCallsOfOne) {
  const GruShape shape{32, 16, 2, 4, 8};
  const SqueezedGruParams params = gru_params(shape, 5);
  SqueezedGru whole(gru_config(shape), params);
  // Built from the same parameters but with its own hidden state, so the two runs cannot influence
  // each other.
  SqueezedGru stepped(gru_config(shape), params);
  Tensor x = random_tensor({1, 3, 32}, 6);
  Tensor all = whole.forward(arena, x.borrow());
  for (int64_t t = 0; t < 3; ++t) {
    Tensor step = x.slice({{0, 1}, {t, t + 1}, {0, SLICE_END}});
    Tensor y = stepped.forward(arena, std::move(step));
    // Output row t of the long call must match the single step t, which holds only if the state
    // after each short call is carried over in full.
    for (uint64_t j = 0; j < 8; ++j) EXPECT_FLOAT_EQ(y.data[j], all.data[t * 8 + j]);
  }
  EXPECT_EQ(elements(whole.hidden_state), elements(stepped.hidden_state));
}

TEST_F(LayerTest, GruBatchRowsAreIndependentAndLayoutsAgree) {
  const GruShape shape{12, 8, 2, 2, std::nullopt};
  const SqueezedGruParams params = gru_params(shape, 9);
  Tensor x = random_tensor({2, 3, 12}, 10);  // [B, T, in]
  SqueezedGru batched(gru_config(shape), params);
  Tensor y = batched.forward(arena, x.borrow());
  for (int64_t b = 0; b < 2; ++b) {
    // Rank 2 ([T, in], no batch axis) on one batch row alone.
    SqueezedGru single(gru_config(shape), params);
    // Batch is the outermost axis, so one batch row is an unbroken run of 36 floats and can be
    // viewed again as [3, 12].
    const Tensor row = x.slice({{b, b + 1}, {0, SLICE_END}, {0, SLICE_END}});
    Tensor row2 = Tensor::borrowed(row.data, row.len, {3, 12});
    Tensor yb = single.forward(arena, std::move(row2));
    EXPECT_EQ(std::vector<uint64_t>(yb.dims().begin(), yb.dims().end()), (std::vector<uint64_t>{3, 8}));
    // Input without a batch axis gives a state without one as well: [layers, H].
    EXPECT_EQ(single.hidden_state.ndim, 2u);
    // 3 steps x 8 units make 24 floats per batch row.
    for (uint64_t i = 0; i < 24; ++i) EXPECT_NEAR(yb.data[i], y.data[b * 24 + i], 1e-6);
  }
  // Time-major layout ([T, B, in]) gives the same rows, time-major.
  SqueezedGru time_major(gru_config(shape, false), params);
  Tensor xt = Tensor::owned({3, 2, 12});
  transpose(x, xt);
  Tensor yt = time_major.forward(arena, xt.borrow());
  for (uint64_t b = 0; b < 2; ++b) {
    for (uint64_t t = 0; t < 3; ++t) {
      for (uint64_t j = 0; j < 8; ++j) {
        // The same vector sits at different rows in the two layouts: batch 1 at step 0 is row 1 in
        // time-major order and row 3 in batch-first order.
        EXPECT_NEAR(yt.data[(t * 2 + b) * 8 + j], y.data[(b * 3 + t) * 8 + j], 1e-6);
      }
    }
  }
}

TEST_F(LayerTest, SqueezedGruConstructionStops) {
  const GruShape shape{16, 8, 2, 2, 16};
  {
    // Each block starts from fresh, valid parameters, so one block's damage cannot cause the stop
    // expected in another.
    SqueezedGruParams p = gru_params(shape, 1);
    p.gru.layers[1].reset();
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config(shape), p); }),
            "GruParams missing layer parameters");
    EXPECT_NO_THROW(SqueezedGru(gru_config({16, 8, 1, 2, 16}), p));
  }
  {
    SqueezedGruParams p = gru_params(shape, 1);
    // Both biases are missing, and the input-hidden one must be reported first.
    p.gru.layers[1]->bias_ih.reset();
    p.gru.layers[1]->bias_hh.reset();
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config(shape), p); }),
            "GRU layer was configured with bias but no input-hidden bias was provided");
  }
  {
    SqueezedGruParams p = gru_params(shape, 1);
    p.gru.layers[0]->bias_hh.reset();
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config(shape), p); }),
            "GRU layer was configured with bias but no hidden-hidden bias was provided");
  }
  {
    SqueezedGruParams p = gru_params(shape, 1);
    p.linear_out.reset();
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config(shape), p); }),
            "No weights provided for output GroupedLinear layer");
    // These configurations ask for no output projection, so the missing linear_out is no obstacle
    // and the layer count is what stops them.
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config({16, 8, 3, 2, std::nullopt}), p); }),
            "GRU supports at most 2 layers, got 3");
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config({16, 8, 0, 2, std::nullopt}), p); }),
            "GRU needs at least one layer");
  }
  {
    SqueezedGruParams p = gru_params(shape, 1);
    // Three blocks of 8 units need 24 columns; 16 is one block short.
    p.gru.layers[1]->weight_hh = Tensor::owned({8, 16});
    EXPECT_EQ(stop_message([&] { SqueezedGru(gru_config(shape), p); }),
            "GRU weight_hh has dims [8, 16], expected [8, 24]");
    // A second slot that never runs is kept but not judged.
    EXPECT_NO_THROW(SqueezedGru(gru_config({16, 8, 1, 2, 16}), p));
  }
}

TEST_F(LayerTest, SqueezedGruRank4InputStopsInTheProjection) {
  const GruShape shape{16, 8, 1, 2, std::nullopt};
  const SqueezedGruParams p = gru_params(shape, 1);
  SqueezedGru layer(gru_config(shape), p);
  Tensor x = random_tensor({1, 1, 1, 16}, 2);
  // The message is GroupedLinear's own: the input projection meets the tensor before any GRU code
  // does.
  EXPECT_EQ(stop_message([&] { layer.forward(arena, x.borrow()); }),
            "4-dimensional inputs are not supported");
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// The recurrent layers with the weight shapes stored in the built-in models, written out.
TEST(StoredShapes, RecurrentAndGroupedLayersBuild) {
  struct Stored {
    uint64_t hidden, input, layers;
    // Shape of one group's weight, [in / 8, out / 8]: {256, 64} stands for 2048 inputs and 512
    // hidden units.
    std::vector<uint64_t> linear_in;
    std::optional<uint64_t> output;
    std::vector<uint64_t> linear_out;
  };
  const std::vector<Stored> layers{
      {512, 2048, 1, {256, 64}, std::nullopt, {}},    // embedding_gru, large
      {512, 512, 2, {64, 64}, 1024, {64, 128}},       // erb_gru, large
      {512, 512, 2, {64, 64}, std::nullopt, {}},      // coef_gru, large
      {256, 1024, 1, {128, 32}, std::nullopt, {}},    // embedding_gru, small
      {256, 256, 2, {32, 32}, 512, {32, 64}}};        // erb_gru, small
  for (const Stored& s : layers) {
    auto grouped = [](const std::vector<uint64_t>& w) {
      GroupedLinearParams p;
      // Every slot is filled, and the bias length is taken from the weight's output width.
      for (auto& slot : p.linears) slot = LinearParams{Tensor::owned({w[0], w[1]}), Tensor::owned({w[1]})};
      return p;
    };
    SqueezedGruParams p;
    p.linear_in = grouped(s.linear_in);
    for (uint64_t l = 0; l < s.layers; ++l) {
      p.gru.layers[l] = GruLayerParams{Tensor::owned({s.hidden, 3 * s.hidden}), Tensor::owned({s.hidden, 3 * s.hidden}),
                                       Tensor::owned({3 * s.hidden}), Tensor::owned({3 * s.hidden})};
    }
    if (s.output) p.linear_out = grouped(s.linear_out);
    const SqueezedGruConfig config{s.output, s.layers, 8, true, true, s.input, s.hidden};
    // Only construction is tested, so the tensors' contents play no part. The helper returns "<no
    // stop>" when the call completes, and the input size is printed to tell the rows apart on
    // failure.
    EXPECT_EQ(stop_message([&] { SqueezedGru layer(config, p); }), "<no stop>") << s.input;
  }
  GroupedLinearParams df_embedding;
  GroupedLinearParams coef_linear;
  // 6144 / 8 = 768 by 1024 / 8 = 128 here, and 512 / 8 = 64 by 960 / 8 = 120 for the next one.
  for (auto& slot : df_embedding.linears) slot = LinearParams{Tensor::owned({768, 128}), Tensor::owned({128})};
  for (auto& slot : coef_linear.linears) slot = LinearParams{Tensor::owned({64, 120}), Tensor::owned({120})};
  EXPECT_EQ(stop_message([&] { GroupedLinear({6144, 1024, 8}, df_embedding); }), "<no stop>");
  EXPECT_EQ(stop_message([&] { GroupedLinear({512, 960, 8}, coef_linear); }), "<no stop>");
}

}  // namespace
}  // namespace morvex
