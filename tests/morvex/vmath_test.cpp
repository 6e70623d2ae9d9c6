#include "morvex/tensor/ops/vmath/vmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "morvex/error/error.h"
#include "support/alloc_counter.h"

namespace morvex::vmath {
namespace {

using Loop = void (*)(Isa, float*, const float*, std::size_t);

struct Function {
  const char* name;
  Loop loop;
  double (*exact)(double);
  // What the C library gives in float, whose NaN, infinities, zeros and saturated results
  // the loops keep.
  float (*platform)(float);
  bool (*saturated)(float platform_result);
};

void PrintTo(const Function& f, std::ostream* os) { *os << f.name; }

const Function kFunctions[] = {
    {"exp", vmath::exp, [](double x) { return std::exp(x); }, [](float x) { return std::exp(x); },
     [](float y) { return y == 0.0f || std::isinf(y); }},
    {"tanh", vmath::tanh, [](double x) { return std::tanh(x); },
     [](float x) { return std::tanh(x); }, [](float y) { return std::fabs(y) == 1.0f; }},
    {"sigmoid", vmath::sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); },
     [](float x) { return 1.0f / (1.0f + std::exp(-x)); },
     [](float y) { return y == 0.0f || y == 1.0f; }},
};

float from_bits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// |got - exact| in units of the last place of float at the exact value (2^-149 below the
// normal range).
double ulps(float got, double exact) {
  const double magnitude = std::fabs(exact);
  if (magnitude < 0x1p-126) return std::fabs(got - exact) / 0x1p-149;
  int exponent = 0;
  std::frexp(magnitude, &exponent);
  return std::fabs(got - exact) / std::ldexp(1.0, exponent - 24);
}

// Every 2039th bit pattern of the float range, the special values, and the floats around the
// points where results saturate, turn subnormal or change method.
std::vector<float> inputs() {
  std::vector<float> x;
  for (uint64_t b = 0; b <= UINT32_MAX; b += 2039) x.push_back(from_bits(static_cast<uint32_t>(b)));
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, kInf, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min()}) {
    x.push_back(v);
    x.push_back(-v);
  }
  const float centres[] = {
      0x1.62e43p+6f,   // exp overflows from here; the sigmoid is 0 from its negative
      0x1.9fe36ap+6f,  // exp of the negative is 0 from here
      0x1.5d58a0p+6f,  // exp of the negative turns subnormal
      0x1.205968p+3f,  // tanh is 1 from here
      0x1.0a2b24p+4f,  // the sigmoid is 1 from here
      0.75f,           // tanh leaves its polynomial
      0x1p-12f,        // tanh x rounds to x below about here
      1.0f,
  };
  for (float c : centres) {
    for (int32_t d = -512; d <= 512; ++d) {
      const float v = from_bits(static_cast<uint32_t>(static_cast<int32_t>(bits_of(c)) + d));
      x.push_back(v);
      x.push_back(-v);
    }
  }
  return x;
}

class VmathTest : public ::testing::TestWithParam<Function> {};

// Within 2 ulp of the exact value everywhere; NaN, infinities, zeros and the saturated ends
// as the C library gives them.
TEST_P(VmathTest, EveryBuildIsWithinTwoUlpAndKeepsTheLibraryEnds) {
  const Function& f = GetParam();
  const std::vector<float> x = inputs();
  std::vector<float> y(x.size());
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    SCOPED_TRACE(isa_name(isa));
    f.loop(isa, y.data(), x.data(), x.size());
    double worst = 0;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = f.platform(x[i]);
      const bool special = std::isnan(x[i]) || std::isinf(x[i]) || x[i] == 0.0f;
      if (special || std::isnan(want) || f.saturated(want)) {
        const bool same = std::isnan(want) ? std::isnan(y[i]) : bits_of(y[i]) == bits_of(want);
        if (!same && wrong++ < 5) {
          ADD_FAILURE() << f.name << "(" << std::hexfloat << x[i] << ") = " << y[i]
                        << ", the C library gives " << want;
        }
        continue;
      }
      const double e = ulps(y[i], f.exact(x[i]));
      worst = std::max(worst, e);
      if (!(e <= 2.0) && wrong++ < 5) {
        ADD_FAILURE() << f.name << "(" << std::hexfloat << x[i] << ") = " << y[i] << ", "
                      << std::defaultfloat << e << " ulp from " << std::hexfloat
                      << f.exact(x[i]);
      }
    }
    EXPECT_EQ(wrong, 0u);
    std::printf("[ ulps ] %s %s: %.3f\n", f.name, isa_name(isa), worst);
  }
}

// The vector body and the remainder compute the same thing, so an element's result depends
// neither on its position nor on the call's length, and in place equals out of place.
TEST_P(VmathTest, ResultsDoNotDependOnPositionOrLength) {
  const Function& f = GetParam();
  constexpr std::size_t kLen = 77;  // leaves a remainder for every vector width
  constexpr float kGuard = 12345.0f;
  std::vector<float> x(kLen + 1);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.37f * static_cast<float>(i) - 14.0f;
  for (Isa isa : kAllIsas) {
    if (!isa_supported(isa)) continue;
    SCOPED_TRACE(isa_name(isa));
    // From the second element on, so that the vectors are unaligned.
    std::vector<float> whole(kLen + 1, kGuard);
    f.loop(isa, whole.data(), x.data() + 1, kLen - 1);
    EXPECT_EQ(whole[kLen - 1], kGuard) << "wrote past the end";
    std::vector<float> in_place(x.begin() + 1, x.end());
    f.loop(isa, in_place.data(), in_place.data(), kLen);
    for (std::size_t i = 0; i + 1 < kLen; ++i) {
      float one = kGuard;
      f.loop(isa, &one, &x[i + 1], 1);
      EXPECT_EQ(bits_of(whole[i]), bits_of(one)) << i;
      EXPECT_EQ(bits_of(in_place[i]), bits_of(one)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, VmathTest, ::testing::ValuesIn(kFunctions),
                         [](const ::testing::TestParamInfo<Function>& info) {
                           return std::string(info.param.name);
                         });

TEST(VmathDispatch, UsesTheActiveBuildAndAllocatesNothing) {
  std::vector<float> x(300);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * static_cast<float>(i) - 15.0f;
  std::vector<float> want(x.size()), got(x.size());
  using Active = void (*)(float*, const float*, std::size_t);
  const Active active[] = {vmath::exp, vmath::tanh, vmath::sigmoid};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(kFunctions[k].name);
    active[k](got.data(), x.data(), 0);  // settles the pick before counting
    test_support::AllocationScope scope;
    active[k](got.data(), x.data(), x.size());
    EXPECT_EQ(scope.count(), 0u);
    kFunctions[k].loop(active_isa(), want.data(), x.data(), x.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), x.size() * sizeof(float)), 0);
  }
}

TEST(VmathDispatch, UnsupportedBuildStops) {
  float v = 1.0f;
  for (Isa isa : kAllIsas) {
    if (isa_supported(isa)) continue;
    for (const Function& f : kFunctions) EXPECT_THROW(f.loop(isa, &v, &v, 1), InternalError);
  }
}

}  // namespace
}  // namespace morvex::vmath
