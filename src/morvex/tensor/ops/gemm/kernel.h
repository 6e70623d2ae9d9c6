#pragma once

#include "morvex/tensor/ops/gemm/gemm.h"

// The multiply kernel, compiled once per instruction set from kernel.cpp. Each build sees its
// own copy of Eigen under a private namespace, so the linker cannot mix code of one
// instruction set into another's kernel.
namespace morvex::gemm::detail {

void kernel_baseline(const GemmProblem& problem);
void kernel_avx2(const GemmProblem& problem);
void kernel_avx512(const GemmProblem& problem);

bool columns_kernel_baseline(const GemmProblem& problem, const float* left_columns);
bool columns_kernel_avx2(const GemmProblem& problem, const float* left_columns);
bool columns_kernel_avx512(const GemmProblem& problem, const float* left_columns);

void batch_kernel_baseline(const GemvBatch& batch);
void batch_kernel_avx2(const GemvBatch& batch);
void batch_kernel_avx512(const GemvBatch& batch);

}  // namespace morvex::gemm::detail
