// Matrix multiply at the network's per-hop shapes: `matmul` (kernel picked for this processor),
// each instruction-set kernel forced on the same problem, and a naive triple loop. The bytes/s
// counter counts every operand once per product; for a row times weights that is the weights.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "morvex/tensor/ops/gemm/gemm.h"
#include "morvex/tensor/ops/matmul.h"

namespace morvex {
namespace {

struct Shape {
  const char* name;
  uint64_t m, k, n;
  uint64_t a_row_stride;  // above k: a is a column window of a wider tensor
  // Distinct copies of b taken in turn. Ten stand for a hop's ten recurrent products: each
  // product then finds its weights where a hop does, in the last-level cache or in memory,
  // rather than still in L2 from the iteration before.
  uint64_t b_copies = 1;
};

const Shape kShapes[] = {
    {"gru_gates", 1, 512, 1536, 512},       {"grouped_linear", 1, 768, 128, 1536},
    {"gru_gates_s", 1, 256, 768, 256},      {"gru_gates_s_x10", 1, 256, 768, 256, 10},
    {"gru_gates_x10", 1, 512, 1536, 512, 10},
    {"pointwise_p8", 128, 128, 8, 128},     {"pointwise_p16", 128, 128, 16, 128},
    {"pointwise_p32", 128, 128, 32, 128},   {"pointwise_p48", 128, 128, 48, 128},
    {"pointwise_p96", 128, 128, 96, 128},   {"erb_features", 3, 481, 32, 481},
    // The 64-channel layout's convolutions: the 3 x 3 input stage, pointwise, pixel-shuffle
    // and one group of a grouped one.
    {"input_conv64", 64, 9, 32, 9},         {"pointwise64_p8", 64, 64, 8, 64},
    {"pointwise64_p96", 64, 64, 96, 64},    {"upsample64_p8", 128, 64, 8, 64},
    {"grouped_p96", 5, 32, 96, 32},
};

// Row-major operands in plain vectors; a may be a window of wider rows.
struct Operands {
  const Shape& s;
  std::vector<float> a, b, out;

  explicit Operands(const Shape& shape)
      : s(shape),
        a(shape.m * shape.a_row_stride),
        b(shape.b_copies * shape.k * shape.n),
        out(shape.m * shape.n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : a) x = dist(rng);
    for (float& x : b) x = dist(rng);
  }
  float* a_window() { return a.data() + (s.a_row_stride - s.k); }  // the last k columns
  uint64_t a_len() const { return (s.m - 1) * s.a_row_stride + s.k; }
  // The copy of b for iteration `i`.
  float* b_copy(uint64_t i) { return b.data() + i % s.b_copies * s.k * s.n; }
};

void set_counters(benchmark::State& state, const Shape& s) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * s.m * s.k * s.n * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  const double bytes = sizeof(float) * static_cast<double>(s.m * s.k + s.k * s.n + s.m * s.n);
  state.counters["bytes/s"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
}

void bm_matmul(benchmark::State& state, const Shape& s) {
  Operands ops(s);
  const auto as = static_cast<int64_t>(s.a_row_stride);
  const Tensor a(TensorStorage{StorageKind::Borrowed}, ops.a_window(), ops.a_len(), 2,
                 {1, 1, s.m, s.k}, {as * int64_t(s.m), as * int64_t(s.m), as, 1});
  Tensor out = Tensor::borrowed(ops.out.data(), ops.out.size(), {s.m, s.n});
  uint64_t i = 0;
  for (auto _ : state) {
    const Tensor b = Tensor::borrowed(ops.b_copy(i++), s.k * s.n, {s.k, s.n});
    matmul(a, b, out);
    benchmark::DoNotOptimize(ops.out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

// The problem `matmul` hands the kernel for a row-major out: out^T = b^T a^T.
void bm_kernel(benchmark::State& state, const Shape& s, gemm::Isa isa) {
  if (!gemm::isa_supported(isa)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  Operands ops(s);
  const auto n = static_cast<std::ptrdiff_t>(s.n);
  const auto as = static_cast<std::ptrdiff_t>(s.a_row_stride);
  uint64_t i = 0;
  for (auto _ : state) {
    gemm::sgemm(isa, {s.n, s.m, s.k, {ops.b_copy(i++), 1, n}, {ops.a_window(), 1, as},
                      {ops.out.data(), 1, n}});
    benchmark::DoNotOptimize(ops.out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

// The same product with a also given transposed, as a convolution holds its weights, through
// the kernel that runs its vectors down a's columns; skipped where it leaves the product to
// sgemm.
void bm_columns(benchmark::State& state, const Shape& s, gemm::Isa isa) {
  if (!gemm::isa_supported(isa)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  Operands ops(s);
  std::vector<float> columns(s.k * s.m);
  for (uint64_t i = 0; i < s.m; ++i) {
    for (uint64_t p = 0; p < s.k; ++p) columns[p * s.m + i] = ops.a_window()[i * s.a_row_stride + p];
  }
  const auto n = static_cast<std::ptrdiff_t>(s.n);
  const auto as = static_cast<std::ptrdiff_t>(s.a_row_stride);
  const auto problem = [&](uint64_t i) {
    return gemm::GemmProblem{s.m, s.n, s.k, {ops.a_window(), as, 1}, {ops.b_copy(i), n, 1},
                             {ops.out.data(), n, 1}};
  };
  if (!gemm::sgemm_by_columns(isa, problem(0), columns.data())) {
    state.SkipWithError("left to sgemm");
    return;
  }
  uint64_t i = 0;
  for (auto _ : state) {
    gemm::sgemm_by_columns(isa, problem(i++), columns.data());
    benchmark::DoNotOptimize(ops.out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

void bm_naive(benchmark::State& state, const Shape& s) {
  Operands ops(s);
  const float* a = ops.a_window();
  uint64_t copy = 0;
  for (auto _ : state) {
    const float* b = ops.b_copy(copy++);
    for (uint64_t i = 0; i < s.m; ++i) {
      for (uint64_t j = 0; j < s.n; ++j) {
        float acc = 0.0f;
        for (uint64_t p = 0; p < s.k; ++p) acc += a[i * s.a_row_stride + p] * b[p * s.n + j];
        ops.out[i * s.n + j] = acc;
      }
    }
    benchmark::DoNotOptimize(ops.out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

const bool kRegistered = [] {
  for (const Shape& s : kShapes) {
    const std::string suffix = std::string(s.name) + "/" + std::to_string(s.m) + "x" +
                               std::to_string(s.k) + "x" + std::to_string(s.n);
    benchmark::RegisterBenchmark(("matmul/" + suffix).c_str(), bm_matmul, s);
    for (gemm::Isa isa : gemm::kAllIsas) {
      benchmark::RegisterBenchmark(("kernel_" + std::string(gemm::isa_name(isa)) + "/" + suffix).c_str(),
                                   bm_kernel, s, isa);
      benchmark::RegisterBenchmark(("columns_" + std::string(gemm::isa_name(isa)) + "/" + suffix).c_str(),
                                   bm_columns, s, isa);
    }
    benchmark::RegisterBenchmark(("naive/" + suffix).c_str(), bm_naive, s);
  }
  return true;
}();

}  // namespace
}  // namespace morvex
