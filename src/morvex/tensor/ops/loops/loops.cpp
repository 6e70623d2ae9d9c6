/*
 * Routes each element loop to a build for one instruction set. A call without an Isa argument goes
 * through kBuilds.active(), and one that names an Isa goes through kBuilds.checked(isa). Both then
 * call the entry of the same name with the arguments unchanged, so the two overloads of a loop
 * differ only in how the build is picked. No sizes or pointers are tested on the way: the
 * preconditions in the header rest on the caller.
 */
#include "morvex/tensor/ops/loops/loops.h"

#include "morvex/tensor/ops/loops/kernel.h"

namespace morvex::loops {
namespace {

// The builds are matched by position: baseline, AVX2, AVX-512. Being constexpr, the table needs no
// run-time initialisation and can be used from other static initialisers.
constexpr IsaTables<detail::Loops> kBuilds{detail::loops_baseline, detail::loops_avx2, detail::loops_avx512};

}  // namespace

// The last output reads up to x[(n - 1) s + 2], so n = 4 with s = 2 needs nine readable elements
// in x.
void add_taps3(float* y, const float* x, std::size_t n, std::size_t s, const float* w) {
  kBuilds.active().add_taps3(y, x, n, s, w);
}

// With width 5, s 2 and pad 1, three outputs read columns -1..1, 1..3 and 3..5; the first drops
// tap 0 and the last drops tap 2.
void row_taps3(float* y, const float* row, std::size_t n, std::size_t width, std::size_t s,
               std::size_t pad, const float* w, bool add) {
  kBuilds.active().row_taps3(y, row, n, width, s, pad, w, add);
}

void plane_taps3(float* y, const float* x, const PlaneShape& p, const float* w) {
  kBuilds.active().plane_taps3(y, x, p, w);
}

// The shift uses the finished scale: weight 2, var + eps 4, mean 3 and bias 1 give scale 1 and
// shift -2, ready for the affine calls.
void norm_params(float* scale, float* shift, const float* weight, const float* bias,
                 const float* mean, const float* var, float eps, std::size_t n) {
  kBuilds.active().norm_params(scale, shift, weight, bias, mean, var, eps, n);
}

void affine(float* out, const float* in, std::size_t n, float scale, float shift, bool relu) {
  kBuilds.active().affine(out, in, n, scale, shift, relu);
}

// For r = 2 and n = 4, element 3 of plane (s 1, c 1) lands at out[1 * 4 * 2 + 3 * 2 + 1] =
// out[15].
void affine_shuffled(float* out, const float* in, std::size_t group, std::size_t channels,
                     std::size_t r, std::size_t n, const float* scale, const float* shift,
                     bool relu) {
  kBuilds.active().affine_shuffled(out, in, group, channels, r, n, scale, shift, relu);
}

void affine_planes(float* x, std::size_t channels, std::size_t n, const float* scale,
                   const float* shift, bool relu) {
  kBuilds.active().affine_planes(x, channels, n, scale, shift, relu);
}

void scale_planes(float* y, const float* x, std::size_t planes, std::size_t multiplier,
                  std::size_t n, const float* w) {
  kBuilds.active().scale_planes(y, x, planes, multiplier, n, w);
}

void add(float* x, const float* y, std::size_t n) { kBuilds.active().add(x, y, n); }

void add_products(float* x, const float* a, const float* b, std::size_t n) {
  kBuilds.active().add_products(x, a, b, n);
}

// z weighs the old state: z 0.25, h 8 and c 4 give 2 + 3 = 5.
void blend(float* h, const float* z, const float* c, std::size_t n) {
  kBuilds.active().blend(h, z, c, n);
}

void shift_down(float* x, std::size_t n) { kBuilds.active().shift_down(x, n); }

// From here on the caller names the build, and checked(isa) runs before the loop is entered.
void add_taps3(Isa isa, float* y, const float* x, std::size_t n, std::size_t s, const float* w) {
  kBuilds.checked(isa).add_taps3(y, x, n, s, w);
}

void row_taps3(Isa isa, float* y, const float* row, std::size_t n, std::size_t width,
               std::size_t s, std::size_t pad, const float* w, bool add) {
  kBuilds.checked(isa).row_taps3(y, row, n, width, s, pad, w, add);
}

void plane_taps3(Isa isa, float* y, const float* x, const PlaneShape& p, const float* w) {
  kBuilds.checked(isa).plane_taps3(y, x, p, w);
}

void norm_params(Isa isa, float* scale, float* shift, const float* weight, const float* bias,
                 const float* mean, const float* var, float eps, std::size_t n) {
  kBuilds.checked(isa).norm_params(scale, shift, weight, bias, mean, var, eps, n);
}

void affine(Isa isa, float* out, const float* in, std::size_t n, float scale, float shift, bool relu) {
  kBuilds.checked(isa).affine(out, in, n, scale, shift, relu);
}

void affine_shuffled(Isa isa, float* out, const float* in, std::size_t group,
                     std::size_t channels, std::size_t r, std::size_t n, const float* scale,
                     const float* shift, bool relu) {
  kBuilds.checked(isa).affine_shuffled(out, in, group, channels, r, n, scale, shift, relu);
}

void affine_planes(Isa isa, float* x, std::size_t channels, std::size_t n, const float* scale,
                   const float* shift, bool relu) {
  kBuilds.checked(isa).affine_planes(x, channels, n, scale, shift, relu);
}

void scale_planes(Isa isa, float* y, const float* x, std::size_t planes, std::size_t multiplier,
                  std::size_t n, const float* w) {
  kBuilds.checked(isa).scale_planes(y, x, planes, multiplier, n, w);
}

void add(Isa isa, float* x, const float* y, std::size_t n) { kBuilds.checked(isa).add(x, y, n); }

void add_products(Isa isa, float* x, const float* a, const float* b, std::size_t n) {
  kBuilds.checked(isa).add_products(x, a, b, n);
}

void blend(Isa isa, float* h, const float* z, const float* c, std::size_t n) {
  kBuilds.checked(isa).blend(h, z, c, n);
}

void shift_down(Isa isa, float* x, std::size_t n) { kBuilds.checked(isa).shift_down(x, n); }

}  // namespace morvex::loops
