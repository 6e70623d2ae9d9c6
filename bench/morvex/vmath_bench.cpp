// The activations over one row of the network's widths: the C library called per element next
// to the vectorised loops of each instruction set.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "morvex/tensor/ops/vmath/vmath.h"

namespace morvex {
namespace {

using VectorLoop = void (*)(Isa, float*, const float*, std::size_t);

// Pairs a one-element function with a loop over a whole row, so that both benchmarks can run from
// the same table entry.
struct Function {
  const char* name;
  float (*scalar)(float);
  VectorLoop vector;
};

// std::exp and std::tanh are overloaded; these wrappers fix the float version and give the table a
// plain function pointer.
float scalar_exp(float x) { return std::exp(x); }
float scalar_tanh(float x) { return std::tanh(x); }
// For a very negative x the exponential overflows to infinity and the result is 0, the correct
// limit; x = 0 gives 0.5.
float scalar_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

const Function kFunctions[] = {{"exp", scalar_exp, vmath::exp},
                               {"tanh", scalar_tanh, vmath::tanh},
                               {"sigmoid", scalar_sigmoid, vmath::sigmoid}};

// Gate pre-activations: mostly within a few units of 0.
std::vector<float> inputs(std::size_t n) {
  // The fixed seed gives the platform and vector runs of one width identical inputs, so their
  // times compare directly.
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

void bm_platform(benchmark::State& state, const Function& f, std::size_t n) {
  const std::vector<float> x = inputs(n);
  std::vector<float> y(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) y[i] = f.scalar(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  // Counting elements rather than rows makes the rates comparable across widths.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void bm_vector(benchmark::State& state, const Function& f, std::size_t n, Isa isa) {
  // Every instruction set is registered, whatever the processor, so this check must come before
  // the loop runs instructions it may lack.
  if (!isa_supported(isa)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const std::vector<float> x = inputs(n);
  std::vector<float> y(n);
  for (auto _ : state) {
    f.vector(isa, y.data(), x.data(), n);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Registers during static initialisation: for each of 3 functions and 3 widths, one platform run
// and one run per instruction set.
const bool kRegistered = [] {
  for (const Function& f : kFunctions) {
    for (std::size_t n : {256, 512, 768}) {
      const std::string suffix = std::string(f.name) + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(("vmath_platform/" + suffix).c_str(), bm_platform, f, n);
      for (Isa isa : kAllIsas) {
        benchmark::RegisterBenchmark(("vmath_" + std::string(isa_name(isa)) + "/" + suffix).c_str(),
                                     bm_vector, f, n, isa);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace morvex
