#include "morvex/tensor/ops/gemm/gemm.h"

#include <cstdint>

#include "morvex/error/error.h"
#include "morvex/tensor/ops/gemm/kernel.h"

namespace morvex::gemm {
namespace {

using Kernel = void (*)(const GemmProblem&);

Kernel kernel_of(Isa isa) {
  switch (isa) {
    case Isa::Avx512:
      return detail::kernel_avx512;
    case Isa::Avx2:
      return detail::kernel_avx2;
    case Isa::Baseline:
      break;
  }
  return detail::kernel_baseline;
}

Isa pick_isa() {
  Isa best = Isa::Baseline;
  for (Isa isa : kAllIsas) {
    if (isa_supported(isa)) best = isa;
  }
  return best;
}

void check_sizes(const GemmProblem& problem) {
  // The kernels index with signed integers.
  constexpr auto kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  check(problem.m <= kMax && problem.n <= kMax && problem.k <= kMax,
        "matrix multiply sizes exceed the index range");
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512:
      return "avx512";
    case Isa::Avx2:
      return "avx2";
    case Isa::Baseline:
      break;
  }
  return "baseline";
}

bool isa_supported(Isa isa) {
  // The builtins also check that the operating system saves the wide registers.
  switch (isa) {
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("fma");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Baseline:
      break;
  }
  return true;
}

Isa active_isa() {
  static const Isa isa = pick_isa();  // thread-safe once per process
  return isa;
}

void sgemm(const GemmProblem& problem) {
  static const Kernel kernel = kernel_of(active_isa());
  check_sizes(problem);
  kernel(problem);
}

void sgemm(Isa isa, const GemmProblem& problem) {
  check(isa_supported(isa), "this processor cannot run the requested matrix multiply kernel");
  check_sizes(problem);
  kernel_of(isa)(problem);
}

}  // namespace morvex::gemm
