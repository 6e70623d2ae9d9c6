/*
 * Routes matrix products to the kernel built for one instruction set, after checking that the
 * sizes fit the kernels' signed indices. Calls without an Isa use the active one; calls that name
 * an Isa first check that the processor supports it.
 */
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

using ColumnsKernel = bool (*)(const GemmProblem&, const float*);

ColumnsKernel columns_kernel_of(Isa isa) {
  return by_isa<ColumnsKernel>(isa, detail::columns_kernel_baseline, detail::columns_kernel_avx2,
                               detail::columns_kernel_avx512);
}

using BatchKernel = void (*)(const GemvBatch&);

BatchKernel batch_kernel_of(Isa isa) {
  return by_isa<BatchKernel>(isa, detail::batch_kernel_baseline, detail::batch_kernel_avx2,
                             detail::batch_kernel_avx512);
}

// Covers the three sizes only; the kernel casts them to a signed type, where a larger value would
// turn negative and its loops would not run as intended.
void check_batch(const GemvBatch& batch) {
  constexpr auto kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  check(batch.m <= kMax && batch.k <= kMax && batch.count <= kMax,
        "matrix-vector batch sizes exceed the index range");
}

void check_sizes(const GemmProblem& problem) {
  // The kernels index with signed integers.
  constexpr auto kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  check(problem.m <= kMax && problem.n <= kMax && problem.k <= kMax,
        "matrix multiply sizes exceed the index range");
}

}  // namespace

void sgemm(const GemmProblem& problem) {
  // Chosen on the first call and kept for later ones, so the lookup is not repeated for each
  // product.
  static const Kernel kernel = kernel_of(active_isa());
  check_sizes(problem);
  kernel(problem);
}

void sgemm(Isa isa, const GemmProblem& problem) {
  // This must come before the kernel runs: instructions the processor lacks would fault instead of
  // giving an error.
  check(isa_supported(isa), "this processor cannot run the requested matrix multiply kernel");
  check_sizes(problem);
  kernel_of(isa)(problem);
}

// The result must not be dropped: false means dest is still unwritten and the product has to go
// through sgemm.
bool sgemm_by_columns(const GemmProblem& problem, const float* left_columns) {
  static const ColumnsKernel kernel = columns_kernel_of(active_isa());
  check_sizes(problem);
  return kernel(problem, left_columns);
}

bool sgemm_by_columns(Isa isa, const GemmProblem& problem, const float* left_columns) {
  check(isa_supported(isa), "this processor cannot run the requested matrix multiply kernel");
  check_sizes(problem);
  return columns_kernel_of(isa)(problem, left_columns);
}

void sgemv_batch(const GemvBatch& batch) {
  static const BatchKernel kernel = batch_kernel_of(active_isa());
  check_batch(batch);
  kernel(batch);
}

void sgemv_batch(Isa isa, const GemvBatch& batch) {
  check(isa_supported(isa), "this processor cannot run the requested matrix multiply kernel");
  check_batch(batch);
  // Looked up on each call, since isa may differ from one call to the next.
  batch_kernel_of(isa)(batch);
}

}  // namespace morvex::gemm
