#include "morvex/tensor/ops/gemm/gemm.h"

#include <cstdint>

#include "morvex/error/error.h"
#include "morvex/tensor/ops/gemm/kernel.h"

namespace morvex::gemm {
namespace {

using Kernel = void (*)(const GemmProblem&);

Kernel kernel_of(Isa isa) {
  return by_isa<Kernel>(isa, detail::kernel_baseline, detail::kernel_avx2, detail::kernel_avx512);
}

void check_sizes(const GemmProblem& problem) {
  // The kernels index with signed integers.
  constexpr auto kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  check(problem.m <= kMax && problem.n <= kMax && problem.k <= kMax,
        "matrix multiply sizes exceed the index range");
}

}  // namespace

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
