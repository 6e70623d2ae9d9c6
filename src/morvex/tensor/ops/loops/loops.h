#pragma once

#include <cstddef>

#include "morvex/tensor/ops/isa.h"

// The layers' innermost element loops, vectorised for each instruction set. Every build rounds
// each product and each sum on its own, in the order written here, so all builds give the same
// results. No call touches the heap.
namespace morvex::loops {

// y[q] = ((y[q] + x[q s] w[0]) + x[q s + 1] w[1]) + x[q s + 2] w[2] for q < n: three taps of
// a depthwise kernel row added to its outputs, s the stride along the row.
void add_taps3(float* y, const float* x, std::size_t n, std::size_t s, const float* w);

// One kernel row of a depthwise 1 x 3 kernel over a whole output row: y[q] plus (with `add`;
// otherwise 0 plus) row[q s + j - pad] w[j] for j = 0, 1, 2 in order, leaving out the taps
// whose column lies outside [0, width); n outputs. As add_taps3 where all three lie inside.
void row_taps3(float* y, const float* row, std::size_t n, std::size_t width, std::size_t s,
               std::size_t pad, const float* w, bool add);

// A depthwise kernel of kh rows of three taps over a whole plane, unit stride and no padding
// down the rows: x [channels, height, width] into y [channels multiplier, height - kh + 1, n],
// both contiguous, weights [channels multiplier, kh, 3]. Output channel o reads input channel
// o / multiplier.
struct PlaneShape {
  std::size_t channels;
  std::size_t multiplier;
  std::size_t height;
  std::size_t kh;
  std::size_t width;
  std::size_t n;    // outputs per row
  std::size_t s;    // stride along a row
  std::size_t pad;  // padding at each end of a row
};

// Each output row as its kernel rows' row_taps3 calls give it, the first without `add` and the
// others with it, in one call for the plane. Nothing for kh 0, kh > height or multiplier 0.
void plane_taps3(float* y, const float* x, const PlaneShape& p, const float* w);

// Batch-norm scale and shift of n channels: scale = (1 / sqrt(var + eps)) weight and
// shift = bias - mean scale, each step rounded on its own (square roots and quotients are
// exact to the last bit in every build).
void norm_params(float* scale, float* shift, const float* weight, const float* bias,
                 const float* mean, const float* var, float eps, std::size_t n);

// out[k] = in[k] scale + shift for k < n, then max(., 0) when `relu` (NaN becomes 0).
void affine(float* out, const float* in, std::size_t n, float scale, float shift, bool relu);

// affine over r x C planes of n elements, written shuffled: plane (s, c) at in + s group + c n,
// with scale[s C + c] and shift[s C + c], puts its element k at out[c n r + k r + s]. r = 1 is
// a plain per-plane affine (group unused); r > 1 is the pixel shuffle that turns r groups of
// C channels into C channels r times as wide.
void affine_shuffled(float* out, const float* in, std::size_t group, std::size_t channels,
                     std::size_t r, std::size_t n, const float* scale, const float* shift,
                     bool relu);

// affine in place over `channels` consecutive planes of n elements, plane c with scale[c] and
// shift[c].
void affine_planes(float* x, std::size_t channels, std::size_t n, const float* scale,
                   const float* shift, bool relu);

// y[o n + k] = w[o] x[(o / multiplier) n + k] for o < planes, k < n: a depthwise 1 x 1
// kernel over contiguous planes (planes = multiplier = 1 scales one array by w[0]).
void scale_planes(float* y, const float* x, std::size_t planes, std::size_t multiplier,
                  std::size_t n, const float* w);

// x[k] += y[k] for k < n.
void add(float* x, const float* y, std::size_t n);

// x[k] += a[k] b[k] for k < n, the product rounded before the sum.
void add_products(float* x, const float* a, const float* b, std::size_t n);

// h[k] = z[k] h[k] + (1 - z[k]) c[k] for k < n, each step rounded on its own: the recurrent
// state's update between its old value and the candidate c. Arrays may not overlap.
void blend(float* h, const float* z, const float* c, std::size_t n);

// x[i] = x[i + 1] for i + 1 < n, moving every element one place down. Vector moves rather than
// memmove, which moves such a short distance a byte at a time on some processors.
void shift_down(float* x, std::size_t n);

// The builds for one instruction set, for tests. Stop the call when the processor does not
// support it.
void add_taps3(Isa isa, float* y, const float* x, std::size_t n, std::size_t s, const float* w);
void row_taps3(Isa isa, float* y, const float* row, std::size_t n, std::size_t width,
               std::size_t s, std::size_t pad, const float* w, bool add);
void plane_taps3(Isa isa, float* y, const float* x, const PlaneShape& p, const float* w);
void norm_params(Isa isa, float* scale, float* shift, const float* weight, const float* bias,
                 const float* mean, const float* var, float eps, std::size_t n);
void affine(Isa isa, float* out, const float* in, std::size_t n, float scale, float shift, bool relu);
void affine_shuffled(Isa isa, float* out, const float* in, std::size_t group,
                     std::size_t channels, std::size_t r, std::size_t n, const float* scale,
                     const float* shift, bool relu);
void affine_planes(Isa isa, float* x, std::size_t channels, std::size_t n, const float* scale,
                   const float* shift, bool relu);
void scale_planes(Isa isa, float* y, const float* x, std::size_t planes, std::size_t multiplier,
                  std::size_t n, const float* w);
void add(Isa isa, float* x, const float* y, std::size_t n);
void add_products(Isa isa, float* x, const float* a, const float* b, std::size_t n);
void blend(Isa isa, float* h, const float* z, const float* c, std::size_t n);
void shift_down(Isa isa, float* x, std::size_t n);

}  // namespace morvex::loops
