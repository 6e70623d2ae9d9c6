#include "morvex/tensor/ops/vmath/vmath.h"

#include "morvex/error/error.h"
#include "morvex/tensor/ops/vmath/kernel.h"

namespace morvex::vmath {
namespace {

const detail::Loops& loops_of(Isa isa) {
  return *by_isa(isa, &detail::loops_baseline, &detail::loops_avx2, &detail::loops_avx512);
}

const detail::Loops& active() {
  static const detail::Loops& loops = loops_of(active_isa());
  return loops;
}

const detail::Loops& checked(Isa isa) {
  check(isa_supported(isa), "this processor cannot run the requested activation kernel");
  return loops_of(isa);
}

}  // namespace

void exp(float* dst, const float* src, std::size_t n) { active().exp(dst, src, n); }
void tanh(float* dst, const float* src, std::size_t n) { active().tanh(dst, src, n); }
void sigmoid(float* dst, const float* src, std::size_t n) { active().sigmoid(dst, src, n); }

void exp(Isa isa, float* dst, const float* src, std::size_t n) { checked(isa).exp(dst, src, n); }
void tanh(Isa isa, float* dst, const float* src, std::size_t n) { checked(isa).tanh(dst, src, n); }
void sigmoid(Isa isa, float* dst, const float* src, std::size_t n) {
  checked(isa).sigmoid(dst, src, n);
}

}  // namespace morvex::vmath
