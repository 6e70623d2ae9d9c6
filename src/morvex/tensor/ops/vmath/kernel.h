#pragma once

#include <cstddef>

// The activation loops, compiled once per instruction set from kernel.cpp.
namespace morvex::vmath::detail {

using Loop = void (*)(float* dst, const float* src, std::size_t n);

struct Loops {
  Loop exp;
  Loop tanh;
  Loop sigmoid;
};

extern const Loops loops_baseline;
extern const Loops loops_avx2;
extern const Loops loops_avx512;

}  // namespace morvex::vmath::detail
