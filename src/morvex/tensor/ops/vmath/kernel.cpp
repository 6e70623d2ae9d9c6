// The activation loops. This file is compiled once per instruction set (see the module's
// CMakeLists.txt): MORVEX_ISA names the build. The loops have no branches and call nothing, so
// the compiler vectorises them at the width of each build. Calls into the standard library's
// templates would be shared between the builds in unoptimised binaries, so there are none.
#include "morvex/tensor/ops/vmath/kernel.h"

#include <cstdint>

#ifndef MORVEX_ISA
#error "MORVEX_ISA must name the instruction set of this build"
#endif

namespace morvex::vmath::detail {
namespace {

using Bits = std::uint32_t;

constexpr Bits kSignBit = 0x80000000u;

[[gnu::always_inline]] inline Bits bits_of(float x) { return __builtin_bit_cast(Bits, x); }
[[gnu::always_inline]] inline float float_of(Bits b) { return __builtin_bit_cast(float, b); }

// a * b + c, rounded once where the build has the instruction and twice elsewhere. The file is
// compiled without contraction, so these are the only fused steps.
[[gnu::always_inline]] inline float mul_add(float a, float b, float c) {
#ifdef __FMA__
  return __builtin_fmaf(a, b, c);
#else
  return a * b + c;
#endif
}

// e^x as (1 + q) low high, low and high powers of two.
struct ExpParts {
  float q;
  float low;
  float high;
};

// e^x = 2^n e^r with n = round(x / ln2) and |r| <= ln2 / 2 (a little more where x / ln2 rounds
// to the other side of a half).
[[gnu::always_inline]] inline ExpParts exp_parts(float x) {
  // Beyond these, the result is 0 or inf already, and 2^n stays within the two factors below.
  // NaN passes both and then every step.
  x = x < -150.0f ? -150.0f : x;
  x = x > 128.0f ? 128.0f : x;
  // Adding 1.5 * 2^23 rounds to an integer, which then sits in the low bits.
  constexpr float kShifter = 0x1.8p23f;
  const float shifted = x * 0x1.715476p+0f + kShifter;
  const float n = shifted - kShifter;
  // ln2 in two parts; n times the first has at most 23 bits, so the first step is exact.
  float r = mul_add(n, -0x1.62e4p-1f, x);
  r = mul_add(n, -0x1.7f7d1cp-20f, r);
  // e^r = 1 + r + r^2 P(r), P fitted for least maximum error over |r| <= 0.347.
  float p = mul_add(0x1.6d119ap-10f, r, 0x1.120cp-7f);
  p = mul_add(p, r, 0x1.555518p-5f);
  p = mul_add(p, r, 0x1.5554dcp-3f);
  p = mul_add(p, r, 0x1p-1f);
  // 2^n as 2^floor(n/2) 2^ceil(n/2): both normal for every n the clamps allow, so only the last
  // product rounds to a subnormal or overflows. m = n + 256 > 0 keeps the sums unsigned.
  const Bits m = bits_of(shifted) - bits_of(kShifter) + 256u;
  const Bits half = m >> 1;
  return {mul_add(p, r * r, r), float_of((half - 1u) << 23), float_of((m - half - 1u) << 23)};
}

// Within an ulp for normal results; subnormal ones are rounded once, from a normal product.
[[gnu::always_inline]] inline float exp_of(float x) {
  const ExpParts e = exp_parts(x);
  return (1.0f + e.q) * e.low * e.high;
}

// tanh |x| with the sign of x put back, which also keeps -0.
[[gnu::always_inline]] inline float tanh_of(float x) {
  const float a = __builtin_fabsf(x);
  // Below 0.75, a + a^3 P(a^2), P fitted for least maximum error; tiny a gives a itself.
  const float u = a * a;
  float p = mul_add(-0x1.6d2f14p-11f, u, 0x1.9500bap-9f);
  p = mul_add(p, u, -0x1.1c94b0p-7f);
  p = mul_add(p, u, 0x1.65c1e8p-6f);
  p = mul_add(p, u, -0x1.ba1528p-5f);
  p = mul_add(p, u, 0x1.111102p-3f);
  p = mul_add(p, u, -0x1.555556p-2f);
  const float small = mul_add(a * u, p, a);
  // Above it, 1 - 2 / (e^2a + 1): the quotient is at most 1/2, so the subtraction cancels
  // nothing.
  const float large = 1.0f - 2.0f / (exp_of(2.0f * a) + 1.0f);
  float t = a < 0.75f ? small : large;
  // From here on tanh rounds to 1.
  t = a >= 0x1.205968p+3f ? 1.0f : t;
  return float_of(bits_of(t) | (bits_of(x) & kSignBit));
}

// In float, rounding 1 + e^-x and the quotient can add up to more than 2 ulp; in double both
// are exact to far below an ulp, so the result rounds about once.
[[gnu::always_inline]] inline float sigmoid_of(float x) {
  const ExpParts e = exp_parts(-x);
  const double d = 1.0 + (1.0 + double(e.q)) * double(e.low) * double(e.high);
  float s = float(1.0 / d);
  // The ends of 1 / (1 + e^-x) in float: 0 where e^-x overflows, 1 from where it is 2^-24.
  s = x < -0x1.62e42ep+6f ? 0.0f : s;
  return x >= 0x1.0a2b24p+4f ? 1.0f : s;
}

void exp_loop(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = exp_of(src[i]);
}

void tanh_loop(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = tanh_of(src[i]);
}

void sigmoid_loop(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = sigmoid_of(src[i]);
}

}  // namespace

#define MORVEX_VMATH_CAT2(a, b) a##b
#define MORVEX_VMATH_CAT(a, b) MORVEX_VMATH_CAT2(a, b)

const Loops MORVEX_VMATH_CAT(loops_, MORVEX_ISA) = {exp_loop, tanh_loop, sigmoid_loop};

}  // namespace morvex::vmath::detail
