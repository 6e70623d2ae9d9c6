/*
 * Gathers the element loops into one table of function pointers per instruction set, so choosing a
 * table fixes the build of every loop called through it.
 */
#pragma once

#include <cstddef>

#include "morvex/tensor/ops/loops/loops.h"

// The element loops, compiled once per instruction set from kernel.cpp.
namespace morvex::loops::detail {

// Filled by position in kernel.cpp, so keep the order: add_products and blend share a signature,
// and swapping them would still compile.
struct Loops {
  void (*add_taps3)(float* y, const float* x, std::size_t n, std::size_t s, const float* w);
  void (*row_taps3)(float* y, const float* row, std::size_t n, std::size_t width, std::size_t s,
                    std::size_t pad, const float* w, bool add);
  void (*plane_taps3)(float* y, const float* x, const PlaneShape& p, const float* w);
  void (*norm_params)(float* scale, float* shift, const float* weight, const float* bias,
                      const float* mean, const float* var, float eps, std::size_t n);
  void (*affine)(float* out, const float* in, std::size_t n, float scale, float shift, bool relu);
  // Interleaves r source planes into each output plane: with r = 2, element 3 of the plane from
  // group 1 lands at 3 * 2 + 1 = 7.
  void (*affine_shuffled)(float* out, const float* in, std::size_t group, std::size_t channels,
                          std::size_t r, std::size_t n, const float* scale, const float* shift,
                          bool relu);
  void (*affine_planes)(float* x, std::size_t channels, std::size_t n, const float* scale,
                        const float* shift, bool relu);
  void (*scale_planes)(float* y, const float* x, std::size_t planes, std::size_t multiplier,
                       std::size_t n, const float* w);
  void (*add)(float* x, const float* y, std::size_t n);
  void (*add_products)(float* x, const float* a, const float* b, std::size_t n);
  void (*blend)(float* h, const float* z, const float* c, std::size_t n);
  // The last element keeps its value: 1 2 3 becomes 2 3 3.
  void (*shift_down)(float* x, std::size_t n);
};

// Without extern, const tables at namespace scope would have internal linkage.
extern const Loops loops_baseline;
extern const Loops loops_avx2;
extern const Loops loops_avx512;

}  // namespace morvex::loops::detail
