/*
 * Routes the three activation loops to a build for one instruction set: kBuilds.active() picks it
 * for plain calls, kBuilds.checked(isa) for calls that name one. Arguments pass through unchanged,
 * so the overlap rule for dst and src rests on the caller.
 */
#include "morvex/tensor/ops/vmath/vmath.h"

#include "morvex/tensor/ops/vmath/kernel.h"

namespace morvex::vmath {
namespace {

constexpr IsaTables<detail::Loops> kBuilds{detail::loops_baseline, detail::loops_avx2, detail::loops_avx512};

}  // namespace

void exp(float* dst, const float* src, std::size_t n) { kBuilds.active().exp(dst, src, n); }
void tanh(float* dst, const float* src, std::size_t n) { kBuilds.active().tanh(dst, src, n); }
void sigmoid(float* dst, const float* src, std::size_t n) { kBuilds.active().sigmoid(dst, src, n); }

void exp(Isa isa, float* dst, const float* src, std::size_t n) { kBuilds.checked(isa).exp(dst, src, n); }
void tanh(Isa isa, float* dst, const float* src, std::size_t n) { kBuilds.checked(isa).tanh(dst, src, n); }
void sigmoid(Isa isa, float* dst, const float* src, std::size_t n) {
  kBuilds.checked(isa).sigmoid(dst, src, n);
}

}  // namespace morvex::vmath
