// Per-layer forward time at the shapes of the large models (C 128, H 512) and of the small one
// (C 64, H 256), one frame, next to the time of the same layer's matrix multiplies alone: the
// share of each layer that goes through the multiply is BM_LayerMatmuls / BM_Layer for the
// same name.

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morvex/arena/arena.h"
#include "morvex/custom_layers/conv2d_norm_act.h"
#include "morvex/custom_layers/conv2d_norm_act_pixelshuffle.h"
#include "morvex/custom_layers/squeezed_gru.h"
#include "morvex/layers/linear.h"
#include "morvex/tensor/ops/matmul.h"

namespace morvex {
namespace {

// Group count of every grouped linear here. The widths given to grouped_params must be multiples
// of it, because the division there drops any remainder: 960 outputs make eight groups of 120.
constexpr uint64_t G = 8;

// Convolution channels and GRU width of one model size.
struct Sizes {
  const char* name;
  uint64_t C;
  uint64_t H;
};

// A fixed seed gives the same values on every run. Values are uniform within plus or minus scale,
// which keeps them small through a forward.
Tensor random_tensor(Dims dims, uint32_t seed, float scale = 0.1f) {
  Tensor t = Tensor::owned(dims);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  for (uint64_t i = 0; i < t.len; ++i) t.data[i] = u(rng);
  return t;
}

GroupedLinearParams grouped_params(uint64_t in, uint64_t out, uint32_t seed) {
  GroupedLinearParams p;
  p.groups = G;
  for (uint64_t g = 0; g < G; ++g) {
    // Each group takes a row of in / G values to out / G, so its weights are in / G x out / G.
    // Seed + g gives the groups different weights, while their biases share one seed and hold
    // equal values.
    p.linears[g] = LinearParams{random_tensor({in / G, out / G}, seed + g), random_tensor({out / G}, seed)};
  }
  return p;
}

SqueezedGruParams gru_params(uint64_t in, uint64_t H, uint64_t layers, std::optional<uint64_t> out) {
  SqueezedGruParams p;
  p.linear_in = grouped_params(in, H, 1);
  for (uint64_t l = 0; l < layers; ++l) {
    // Both weight matrices are H x 3H because linear_in has already brought the input to width H.
    // That makes two products of 1 x H by H x 3H per layer, the count of 2 or 4 that cases() lists
    // for one or two layers.
    p.gru.layers[l] = GruLayerParams{random_tensor({H, 3 * H}, 2), random_tensor({H, 3 * H}, 3),
                                     random_tensor({3 * H}, 4), random_tensor({3 * H}, 5)};
  }
  if (out) p.linear_out = grouped_params(H, *out, 6);
  return p;
}

BatchNorm2dParams bn_params(uint64_t channels) {
  BatchNorm2dParams p{random_tensor({channels}, 8), random_tensor({channels}, 9),
                      random_tensor({channels}, 10), random_tensor({channels}, 11, 0.5f)};
  // No draw is below -0.5, so adding 1 leaves every variance at 0.5 or more and the normalisation
  // never meets the root of a negative number or a division by zero.
  for (uint64_t c = 0; c < channels; ++c) p.running_var.data[c] += 1.0f;
  return p;
}

Conv2dNormActParams block_params(uint64_t in, uint64_t out, uint64_t groups, Pair2 k, bool pointwise) {
  // Each row holds one flattened filter over the inputs of its group. With 1 input, 128 outputs,
  // one group and a 3 x 3 kernel this is 128 x 9, the left operand listed for erb_stage0; with 128
  // groups and a 1 x 3 kernel it is 128 x 3.
  Conv2dNormActParams p{{random_tensor({out, in / groups * k[0] * k[1]}, 7), std::nullopt},
                        std::nullopt, bn_params(out)};
  if (pointwise) p.pointwise = Conv2dParams{random_tensor({out, out}, 12), std::nullopt};
  return p;
}

// One layer at one input shape: the parameters it borrows, its forward as a closure, and the
// (m, k, n, count) shapes of the matrix multiplies one forward makes.
struct MatmulShape {
  // One product is m x k by k x n, and count is how many of that shape a single forward makes.
  uint64_t m, k, n, count;
};

struct LayerCase {
  std::string name;
  std::vector<uint64_t> input;
  std::vector<MatmulShape> matmuls;
  // Deferred so that listing the cases allocates no weights: they are created when the benchmark
  // of that layer calls build, and they live as long as the closure it returns.
  std::function<std::function<Tensor(Arena&, Tensor)>()> build;
};

std::function<Tensor(Arena&, Tensor)> grouped(uint64_t in, uint64_t out) {
  auto params = std::make_shared<GroupedLinearParams>(grouped_params(in, out, 1));
  auto layer = std::make_shared<GroupedLinear>(GroupedLinearConfig{in, out, G}, *params);
  // The layer refers to tensors inside *params, so the closure must own both. Shared pointers also
  // keep it copyable, which std::function requires, without copying the weights.
  return [params, layer](Arena& a, Tensor x) { return layer->forward(a, std::move(x)); };
}

std::function<Tensor(Arena&, Tensor)> squeezed(uint64_t in, uint64_t H, uint64_t layers,
                                               std::optional<uint64_t> out) {
  auto params = std::make_shared<SqueezedGruParams>(gru_params(in, H, layers, out));
  auto layer = std::make_shared<SqueezedGru>(SqueezedGruConfig{out, layers, G, true, true, in, H}, *params);
  return [params, layer](Arena& a, Tensor x) { return layer->forward(a, std::move(x)); };
}

std::function<Tensor(Arena&, Tensor)> block(uint64_t in, uint64_t out, Pair2 k, uint64_t stride,
                                            Activation act = Activation::ReLU) {
  const Conv2dNormActConfig config{k, in, out, 0, stride, 1, act, true, k[0] == 1, true};
  // Equal widths give one group per channel, a depthwise convolution; 1 to C gives a single group,
  // and C to 10 gives 2 for both model sizes.
  const uint64_t groups = std::gcd(in, out);
  // Grouped filters do not mix channels across groups, so a 1 x 1 convolution follows them. It is
  // left out when there is one group or the kernel is itself 1 x 1, as in df_skip_conv.
  const bool pointwise = groups != 1 && (k[0] != 1 || k[1] != 1);
  auto params = std::make_shared<Conv2dNormActParams>(block_params(in, out, groups, k, pointwise));
  auto layer = std::make_shared<Conv2dNormAct>(config, *params);
  return [params, layer](Arena& a, Tensor x) { return layer->forward(a, std::move(x)); };
}

std::function<Tensor(Arena&, Tensor)> upsample(uint64_t C) {
  auto params = std::make_shared<Conv2dNormActParams>(block_params(C, C, C, {1, 3}, false));
  auto point = std::make_shared<Conv2dParams>(Conv2dParams{random_tensor({2 * C, C}, 13), std::nullopt});
  // The norm follows the pointwise convolution, so it needs 2 * C channels, not the C of the norm
  // in params. The shuffle by 2 then trades channels for width: 2C x 8 becomes C x 16, the input
  // of erb_upsample1.
  auto bn = std::make_shared<BatchNorm2dParams>(bn_params(2 * C));
  auto layer = std::make_shared<Conv2dNormActPixelShuffle>(
      PadSpec{1, 1, 0, 0}, Conv2d::make(params->conv, C, C, C, {1, 3}, {1, 1}, {0, 0}, {1, 1}, "conv"),
      Conv2d::make(*point, C, 2 * C, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, "pointwise"),
      BatchNorm2d(*bn, 2 * C), 2, C);
  return [params, point, bn, layer](Arena& a, Tensor x) { return layer->forward(a, std::move(x)); };
}

// The layers of the network with the inputs they get in one frame (E 32, D 96, O 5).
std::vector<LayerCase> cases(const Sizes& z) {
  const uint64_t C = z.C;
  const uint64_t H = z.H;
  const uint64_t W = 8 * C;  // C x E / 4
  // The matmul shapes are written by hand and must follow any change to a layer's shape, or its
  // share comes out wrong. For a separable block only the pointwise product is listed: erb_stage1
  // halves 32 bins to 16, hence C x C by C x 16. For C 128, df_embedding splits 6144 inputs and
  // 1024 outputs into 8 products of 1 x 768 by 768 x 128. The closures capture by value because
  // they outlive this call.
  return {
      {"erb_stage0", {1, 1, 3, 32}, {{C, 9, 32, 1}}, [=] { return block(1, C, {3, 3}, 1); }},
      {"erb_stage1", {1, C, 1, 32}, {{C, C, 16, 1}}, [=] { return block(C, C, {1, 3}, 2); }},
      {"erb_stage2", {1, C, 1, 16}, {{C, C, 8, 1}}, [=] { return block(C, C, {1, 3}, 2); }},
      {"erb_stage3", {1, C, 1, 8}, {{C, C, 8, 1}}, [=] { return block(C, C, {1, 3}, 1); }},
      {"df_stage0", {1, 2, 3, 96}, {{C, C, 96, 1}}, [=] { return block(2, C, {3, 3}, 1); }},
      {"df_stage1", {1, C, 1, 96}, {{C, C, 48, 1}}, [=] { return block(C, C, {1, 3}, 2); }},
      {"df_embedding", {1, 1, 48 * C}, {{1, 6 * C, W / G, G}}, [=] { return grouped(48 * C, W); }},
      {"embedding_gru", {1, 1, 2 * W}, {{1, 2 * W / G, H / G, G}, {1, H, 3 * H, 2}}, [=] { return squeezed(2 * W, H, 1, std::nullopt); }},
      {"erb_gru", {1, 1, H}, {{1, H / G, H / G, G}, {1, H, 3 * H, 4}, {1, H / G, W / G, G}}, [=] { return squeezed(H, H, 2, W); }},
      {"erb_skip3", {1, C, 1, 8}, {}, [=] { return block(C, C, {1, 1}, 1); }},
      {"erb_merge3", {1, C, 1, 8}, {{C, C, 8, 1}}, [=] { return block(C, C, {1, 3}, 1); }},
      {"erb_upsample2", {1, C, 1, 8}, {{2 * C, C, 8, 1}}, [=] { return upsample(C); }},
      {"erb_upsample1", {1, C, 1, 16}, {{2 * C, C, 16, 1}}, [=] { return upsample(C); }},
      {"erb_mask_conv", {1, C, 1, 32}, {{1, 3 * C, 32, 1}}, [=] { return block(C, 1, {1, 3}, 1, Activation::Sigmoid); }},
      {"coef_gru", {1, 1, H}, {{1, H / G, H / G, G}, {1, H, 3 * H, 4}}, [=] { return squeezed(H, H, 2, std::nullopt); }},
      {"df_skip_conv", {1, C, 1, 96}, {{5, C / 2, 96, 2}}, [=] { return block(C, 10, {1, 1}, 1); }},
      {"coef_linear", {1, 1, H}, {{1, H / G, 960 / G, G}}, [=] { return grouped(H, 960); }},
  };
}

void BM_Layer(benchmark::State& state, const LayerCase& c) {
  Arena arena(1 << 16, 1 << 20, 1 << 20);
  auto forward = c.build();
  Tensor x = random_tensor(Dims(std::span<const uint64_t>(c.input)), 20, 1.0f);
  for (auto _ : state) {
    // forward takes its tensor by value, so it is handed a borrowed view and x stays usable for
    // the next iteration.
    Tensor y = forward(arena, x.borrow());
    benchmark::DoNotOptimize(y.data);
    // Released inside the loop so that no output is still held when the next forward draws on the
    // arena; the timing includes this.
    y.release();
  }
}

void BM_LayerMatmuls(benchmark::State& state, const LayerCase& c) {
  // Each multiply gets its own right operand, as each layer and group has its own weights: a
  // shared one would sit in cache and flatter the multiply.
  struct Operands {
    Tensor a, b, out;
  };
  std::vector<Operands> ops;
  // Operands are built before timing starts, one set per product: embedding_gru gets 8 + 2 = 10.
  // erb_skip3 lists none, so its loop times nothing and its share is close to zero.
  for (const MatmulShape& s : c.matmuls) {
    for (uint64_t i = 0; i < s.count; ++i) {
      ops.push_back({random_tensor({s.m, s.k}, 1), random_tensor({s.k, s.n}, 2 + i), Tensor::owned({s.m, s.n})});
    }
  }
  for (auto _ : state) {
    for (Operands& o : ops) {
      matmul(o.a, o.b, o.out);
      benchmark::DoNotOptimize(o.out.data);
    }
  }
}

// Initialising this constant does the registration, before main runs the benchmarks: 2 sizes x 17
// layers x 2 benchmarks = 68.
const bool registered = [] {
  for (const Sizes& z : {Sizes{"large", 128, 512}, Sizes{"small", 64, 256}}) {
    for (const LayerCase& c : cases(z)) {
      const std::string name = std::string(z.name) + "/" + c.name;
      // The benchmark keeps its own copy of c, which it needs because the vector from cases(z) is
      // gone once this loop ends.
      benchmark::RegisterBenchmark(("BM_Layer/" + name).c_str(), BM_Layer, c);
      benchmark::RegisterBenchmark(("BM_LayerMatmuls/" + name).c_str(), BM_LayerMatmuls, c);
    }
  }
  return true;
}();

}  // namespace
}  // namespace morvex
