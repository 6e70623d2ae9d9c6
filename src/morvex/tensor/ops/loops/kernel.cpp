// The element loops. This file is compiled once per instruction set without contraction of
// a * b + c (see the module's CMakeLists.txt): MORVEX_ISA names the build.
#include "morvex/tensor/ops/loops/kernel.h"

#include "morvex/tensor/ops/vector_width.h"

#ifndef MORVEX_ISA
#error "MORVEX_ISA must name the instruction set of this build"
#endif

namespace morvex::loops::detail {
namespace {

// The three taps added to y[q], or with Add false to 0 (not left out: 0 + -0 is +0). A stride
// known when compiling lets the vectoriser split pairs with shuffles instead of gathering.
template <bool Add, std::size_t S>
void taps3_at(float* __restrict y, const float* __restrict x, std::size_t n, std::size_t s,
              const float* w) {
  const std::size_t step = S != 0 ? S : s;
  const float w0 = w[0];
  const float w1 = w[1];
  const float w2 = w[2];
  for (std::size_t q = 0; q < n; ++q) {
    const float* t = x + q * step;
    y[q] = (((Add ? y[q] : 0.0f) + t[0] * w0) + t[1] * w1) + t[2] * w2;
  }
}

template <bool Add>
void taps3(float* y, const float* x, std::size_t n, std::size_t s, const float* w) {
  if (s == 1) {
    taps3_at<Add, 1>(y, x, n, s, w);
  } else if (s == 2) {
    taps3_at<Add, 2>(y, x, n, s, w);
  } else {
    taps3_at<Add, 0>(y, x, n, s, w);
  }
}

void add_taps3(float* y, const float* x, std::size_t n, std::size_t s, const float* w) {
  taps3<true>(y, x, n, s, w);
}

// Output q of a row: its taps whose column lies inside the row, in order.
template <bool Add>
void edge_taps3(float* y, const float* row, std::size_t q, std::size_t width, std::size_t s,
                std::size_t pad, const float* w) {
  float acc = Add ? y[q] : 0.0f;
  for (std::size_t j = 0; j < 3; ++j) {
    // Wraps to a huge value left of the row, so one test bounds both sides.
    const std::size_t column = q * s + j - pad;
    if (column < width) acc = acc + row[column] * w[j];
  }
  y[q] = acc;
}

// Outputs [lo, hi) of a row of n have all three taps inside it: q s >= pad and
// q s - pad + 2 < width.
struct Inner {
  std::size_t lo, hi;
};

Inner inner_columns(std::size_t n, std::size_t width, std::size_t s, std::size_t pad) {
  std::size_t lo = (pad + s - 1) / s;
  std::size_t hi = width + pad >= 3 ? (width + pad - 3) / s + 1 : 0;
  lo = lo < n ? lo : n;
  hi = hi < n ? hi : n;
  return {lo, hi > lo ? hi : lo};
}

template <bool Add>
void row_taps3_as(float* y, const float* row, std::size_t n, std::size_t width, std::size_t s,
                  std::size_t pad, const float* w) {
  const auto [lo, hi] = inner_columns(n, width, s, pad);
  for (std::size_t q = 0; q < lo; ++q) edge_taps3<Add>(y, row, q, width, s, pad, w);
  if (hi > lo) taps3<Add>(y + lo, row + lo * s - pad, hi - lo, s, w);
  for (std::size_t q = hi; q < n; ++q) edge_taps3<Add>(y, row, q, width, s, pad, w);
}

// Output q of a row whose kernel rows reach past its edges: each kernel row's taps inside the
// input row, the first kernel row to 0 and the others adding, as row_taps3 gives them.
void edge_output(float* out, const float* row, std::size_t q, const PlaneShape& p,
                 const float* w) {
  edge_taps3<false>(out, row, q, p.width, p.s, p.pad, w);
  for (std::size_t i = 1; i < p.kh; ++i) {
    edge_taps3<true>(out, row + i * p.width, q, p.width, p.s, p.pad, w + 3 * i);
  }
}

// Outputs [lo, hi) of a row, whose taps all lie inside the input rows: the sum stays in a
// register across the KH kernel rows (p.kh when KH is 0) and is stored once. Each rounds
// exactly as the kernel rows added one after the other into the output.
template <std::size_t KH, std::size_t S>
void inner_outputs(float* __restrict out, const float* __restrict row, const PlaneShape& p,
                   std::size_t lo, std::size_t hi, const float* __restrict w) {
  const std::size_t kh = KH != 0 ? KH : p.kh;
  const std::size_t step = S != 0 ? S : p.s;
  const float* first = row + lo * step - p.pad;
  for (std::size_t q = 0; q < hi - lo; ++q) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < kh; ++i) {
      const float* t = first + i * p.width + q * step;
      const float* wi = w + 3 * i;
      acc = ((acc + t[0] * wi[0]) + t[1] * wi[1]) + t[2] * wi[2];
    }
    out[lo + q] = acc;
  }
}

// Floats per vector register of this build.
using vector_width::kLanes;

// inner_outputs over [lo, hi) in whole vectors: the part that fills them, then the last
// vector's worth again, overlapping it, rather than a remainder that the vectoriser would
// leave partly to scalar code. An output computed twice gets the same bits both times. Only
// for kernels of several rows, whose scalar outputs cost that many times three taps: with one
// row the second call measured slower than the remainder.
template <std::size_t KH, std::size_t S>
void inner_vectors(float* __restrict out, const float* __restrict row, const PlaneShape& p,
                   std::size_t lo, std::size_t hi, const float* __restrict w) {
  const std::size_t count = hi - lo;
  if (KH == 1 || count <= kLanes) {
    inner_outputs<KH, S>(out, row, p, lo, hi, w);
    return;
  }
  const std::size_t whole = count - count % kLanes;
  inner_outputs<KH, S>(out, row, p, lo, lo + whole, w);
  if (whole != count) inner_outputs<KH, S>(out, row, p, hi - kLanes, hi, w);
}

// Which taps of each output of a row lie inside it, as all-ones or zero lanes: tap j of
// output q at keep[j][q]. Only for rows of up to kMaxMasked outputs: longer ones spend most of
// their time in full vectors, where the masks would only add work. Rows of one kernel row at
// stride 2 go up to kMaxSplit: their unmasked loops pay for stride-2 reads as much as the
// masks cost (see split_outputs).
constexpr std::size_t kMaxMasked = 32;
constexpr std::size_t kMaxSplit = 64;
struct Keep {
  unsigned lanes[3][kMaxSplit];
};

template <std::size_t KH, std::size_t S>
constexpr std::size_t max_masked() {
  return KH == 1 && S == 2 ? kMaxSplit : kMaxMasked;
}

void fill_keep(Keep& keep, const PlaneShape& p) {
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t q = 0; q < p.n; ++q) keep.lanes[j][q] = q * p.s + j - p.pad < p.width ? ~0u : 0u;
  }
}

// A left-out tap as a product of +0: every sum here starts from +0 and so is never -0 (two
// operands that are not both -0 never sum to -0), and adding +0 to anything else leaves it
// unchanged, so the sums keep their bits.
inline float kept(float product, unsigned lane) {
  return __builtin_bit_cast(float, __builtin_bit_cast(unsigned, product) & lane);
}

// A whole row of n outputs, the taps outside it left out through keep: one vector loop for
// the row instead of scalar edges and a short vector middle. It reads the pad elements
// before the row and those after its last tap, which the caller keeps inside the input.
template <std::size_t KH, std::size_t S>
void masked_outputs(float* __restrict out, const float* __restrict row, const PlaneShape& p,
                    const Keep& __restrict keep, const float* __restrict w) {
  const std::size_t kh = KH != 0 ? KH : p.kh;
  const std::size_t step = S != 0 ? S : p.s;
  const float* first = row - p.pad;
  for (std::size_t q = 0; q < p.n; ++q) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < kh; ++i) {
      const float* t = first + i * p.width + q * step;
      const float* wi = w + 3 * i;
      acc = ((acc + kept(t[0] * wi[0], keep.lanes[0][q])) + kept(t[1] * wi[1], keep.lanes[1][q])) +
            kept(t[2] * wi[2], keep.lanes[2][q]);
    }
    out[q] = acc;
  }
}

// masked_outputs for one kernel row at stride 2: the n + 1 even and n odd elements from the
// pad before the row are first split into two arrays, so that every tap then reads one of
// them contiguously. Read in place, the three taps of stride 2 make the vectoriser hold back
// the last vector's worth of outputs for scalar code (its loads would reach one element past
// the last tap), which for the network's short rows is most of the row. The same products and
// sums as masked_outputs, in the same order.
void split_outputs(float* __restrict out, const float* __restrict row, const PlaneShape& p,
                   const Keep& __restrict keep, const float* __restrict w) {
  const float* first = row - p.pad;
  float even[kMaxSplit + 1];
  float odd[kMaxSplit];
  for (std::size_t q = 0; q < p.n; ++q) {
    even[q] = first[2 * q];
    odd[q] = first[2 * q + 1];
  }
  even[p.n] = first[2 * p.n];
  const float w0 = w[0];
  const float w1 = w[1];
  const float w2 = w[2];
  for (std::size_t q = 0; q < p.n; ++q) {
    out[q] = ((0.0f + kept(even[q] * w0, keep.lanes[0][q])) + kept(odd[q] * w1, keep.lanes[1][q])) +
             kept(even[q + 1] * w2, keep.lanes[2][q]);
  }
}

// One row whose inner outputs [lo, hi) run in vectors, each edge output on its own.
template <std::size_t KH, std::size_t S>
void unmasked_row(float* out, const float* row, const PlaneShape& p, std::size_t lo,
                  std::size_t hi, const float* w) {
  for (std::size_t q = 0; q < lo; ++q) edge_output(out, row, q, p, w);
  if (hi > lo) inner_vectors<KH, S>(out, row, p, lo, hi, w);
  for (std::size_t q = hi; q < p.n; ++q) edge_output(out, row, q, p, w);
}

// One row with edges whose reads beyond them lie in the input, through the masks.
template <std::size_t KH, std::size_t S>
void masked_row(float* out, const float* row, const PlaneShape& p, const Keep& keep,
                const float* w) {
  if constexpr (KH == 1 && S == 2) {
    split_outputs(out, row, p, keep, w);
  } else {
    masked_outputs<KH, S>(out, row, p, keep, w);
  }
}

// The stride is a constant of the inner loops, and the edges are found once per plane rather
// than once per row: the network's rows are short. Rows with edges take the masked loop where
// the elements it reads beyond them still lie in the input (all but the first and last rows).
template <std::size_t KH, std::size_t S>
void plane_taps3_at(float* y, const float* x, const PlaneShape& p, const float* w) {
  const auto [lo, hi] = inner_columns(p.n, p.width, p.s, p.pad);
  const std::size_t out_h = p.height - p.kh + 1;
  const bool edges = lo != 0 || hi != p.n;
  Keep keep;
  const bool masked = edges && p.n <= max_masked<KH, S>();
  if (masked) fill_keep(keep, p);
  // Offsets of the first and one past the last element a masked row at `start` reads.
  const std::size_t reach = (p.n - 1) * p.s + 3 + (p.kh - 1) * p.width;
  const std::size_t size = p.channels * p.height * p.width;
  const std::size_t planes = p.channels * p.multiplier;
  const std::size_t plane = p.height * p.width;
  std::size_t o = 0;
  if (masked && out_h == 1 && p.multiplier == 1 && plane != 0) {
    // One output row per input plane: the masked rows, those at o plane >= pad with
    // o plane - pad + reach <= size, are a run of consecutive planes, which one loop of three
    // pointers takes, without the row loop's bookkeeping (most of a short row's cost). The
    // rows before the run go first; those after it to the loop below.
    const std::size_t first = (p.pad + plane - 1) / plane;
    const std::size_t end = size + p.pad >= reach ? (size + p.pad - reach) / plane + 1 : 0;
    for (; o < first && o < planes; ++o) {
      unmasked_row<KH, S>(y + o * p.n, x + o * plane, p, lo, hi, w + o * 3 * p.kh);
    }
    for (; o < end && o < planes; ++o) {
      masked_row<KH, S>(y + o * p.n, x + o * plane, p, keep, w + o * 3 * p.kh);
    }
  }
  for (; o < planes; ++o) {
    const std::size_t in = (o / p.multiplier) * plane;
    const float* wo = w + o * 3 * p.kh;
    for (std::size_t r = 0; r < out_h; ++r) {
      float* out = y + (o * out_h + r) * p.n;
      const std::size_t start = in + r * p.width;
      const float* row = x + start;
      if (masked && start >= p.pad && start - p.pad + reach <= size) {
        masked_row<KH, S>(out, row, p, keep, wo);
        continue;
      }
      unmasked_row<KH, S>(out, row, p, lo, hi, wo);
    }
  }
}

template <std::size_t KH>
void plane_taps3_kh(float* y, const float* x, const PlaneShape& p, const float* w) {
  if (p.s == 1) {
    plane_taps3_at<KH, 1>(y, x, p, w);
  } else if (p.s == 2) {
    plane_taps3_at<KH, 2>(y, x, p, w);
  } else {
    plane_taps3_at<KH, 0>(y, x, p, w);
  }
}

void plane_taps3(float* y, const float* x, const PlaneShape& p, const float* w) {
  if (p.kh == 0 || p.kh > p.height || p.multiplier == 0) return;
  if (p.kh == 1) {
    plane_taps3_kh<1>(y, x, p, w);
  } else if (p.kh == 3) {
    plane_taps3_kh<3>(y, x, p, w);
  } else {
    plane_taps3_kh<0>(y, x, p, w);
  }
}

void row_taps3(float* y, const float* row, std::size_t n, std::size_t width, std::size_t s,
               std::size_t pad, const float* w, bool add) {
  if (add) {
    row_taps3_as<true>(y, row, n, width, s, pad, w);
  } else {
    row_taps3_as<false>(y, row, n, width, s, pad, w);
  }
}

void affine(float* out, const float* in, std::size_t n, float scale, float shift, bool relu) {
  if (relu) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = in[k] * scale + shift;
      out[k] = v > 0.0f ? v : 0.0f;
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = in[k] * scale + shift;
}

void norm_params(float* scale, float* shift, const float* weight, const float* bias,
                 const float* mean, const float* var, float eps, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) {
    const float s = (1.0f / __builtin_sqrtf(var[c] + eps)) * weight[c];
    scale[c] = s;
    shift[c] = bias[c] - mean[c] * s;
  }
}

// Each element as affine computes it; r = 2 stores both source planes of an output channel in
// one pass, as pairs the vectoriser interleaves in registers.
void affine_shuffled(float* __restrict out, const float* __restrict in, std::size_t group,
                     std::size_t channels, std::size_t r, std::size_t n, const float* scale,
                     const float* shift, bool relu) {
  if (r == 1) {
    for (std::size_t c = 0; c < channels; ++c) affine(out + c * n, in + c * n, n, scale[c], shift[c], relu);
    return;
  }
  if (r == 2) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float* a = in + c * n;
      const float* b = a + group;
      const float sa = scale[c];
      const float sb = scale[channels + c];
      const float ta = shift[c];
      const float tb = shift[channels + c];
      float* y = out + c * n * 2;
      if (relu) {
        for (std::size_t k = 0; k < n; ++k) {
          const float u = a[k] * sa + ta;
          const float v = b[k] * sb + tb;
          y[2 * k] = u > 0.0f ? u : 0.0f;
          y[2 * k + 1] = v > 0.0f ? v : 0.0f;
        }
      } else {
        for (std::size_t k = 0; k < n; ++k) {
          y[2 * k] = a[k] * sa + ta;
          y[2 * k + 1] = b[k] * sb + tb;
        }
      }
    }
    return;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t s = 0; s < r; ++s) {
      const float* x = in + s * group + c * n;
      const float sc = scale[s * channels + c];
      const float sh = shift[s * channels + c];
      float* y = out + c * n * r + s;
      for (std::size_t k = 0; k < n; ++k) {
        const float v = x[k] * sc + sh;
        y[k * r] = relu ? (v > 0.0f ? v : 0.0f) : v;
      }
    }
  }
}

// Each element as affine computes it. One pointer in and out leaves the vectoriser no overlap
// to test for in front of every plane, a large share of a plane of a few vectors.
template <bool Relu>
void affine_planes_as(float* __restrict x, std::size_t channels, std::size_t n,
                      const float* __restrict scale, const float* __restrict shift) {
  for (std::size_t c = 0; c < channels; ++c) {
    float* p = x + c * n;
    const float s = scale[c];
    const float t = shift[c];
    for (std::size_t k = 0; k < n; ++k) {
      const float v = p[k] * s + t;
      p[k] = Relu ? (v > 0.0f ? v : 0.0f) : v;
    }
  }
}

void affine_planes(float* x, std::size_t channels, std::size_t n, const float* scale,
                   const float* shift, bool relu) {
  if (relu) {
    affine_planes_as<true>(x, channels, n, scale, shift);
  } else {
    affine_planes_as<false>(x, channels, n, scale, shift);
  }
}

void scale_planes(float* __restrict y, const float* __restrict x, std::size_t planes,
                  std::size_t multiplier, std::size_t n, const float* w) {
  for (std::size_t o = 0; o < planes; ++o) {
    const float* in = x + (o / multiplier) * n;
    float* out = y + o * n;
    const float s = w[o];
    for (std::size_t k = 0; k < n; ++k) out[k] = s * in[k];
  }
}

void add(float* x, const float* y, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) x[k] += y[k];
}

void add_products(float* __restrict x, const float* __restrict a, const float* __restrict b,
                  std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) x[k] += a[k] * b[k];
}

void shift_down(float* x, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; ++i) x[i] = x[i + 1];
}

void blend(float* __restrict h, const float* __restrict z, const float* __restrict c,
           std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) h[k] = z[k] * h[k] + (1.0f - z[k]) * c[k];
}

}  // namespace

#define MORVEX_LOOPS_CAT2(a, b) a##b
#define MORVEX_LOOPS_CAT(a, b) MORVEX_LOOPS_CAT2(a, b)

const Loops MORVEX_LOOPS_CAT(loops_, MORVEX_ISA) = {
    add_taps3, row_taps3,    plane_taps3, norm_params,  affine,
    affine_shuffled, affine_planes, scale_planes, add, add_products, blend, shift_down};

}  // namespace morvex::loops::detail
