#include "morvex/custom_layers/deep_filter.h"

#include <algorithm>

namespace morvex {

namespace {

// Element of `t` at `offset`, bounds-checked unless the caller has checked its whole walk.
template <bool Checked>
float element_at(const Tensor& t, int64_t offset) {
  if constexpr (Checked) return t.data[checked_offset(offset, t.len)];
  return t.data[offset];
}

template <bool Checked>
void filter_bins(const Tensor& spectrum, const Tensor& coefficients, Tensor& out, uint64_t batch,
                 uint64_t d, uint64_t order) {
  const Strides4& xs = spectrum.strides;
  const Strides4& ws = coefficients.strides;
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t f = 0; f < d; ++f) {
      const uint64_t re_at = b * 2 * d + f;
      const uint64_t im_at = re_at + d;
      check_index(im_at, out.len);
      // The sums stay in registers: stored through out, they would be reloaded after every
      // read of the inputs, which might alias them.
      float re = out.data[re_at];
      float im = out.data[im_at];
      const int64_t x0 = static_cast<int64_t>(b) * xs[0] + static_cast<int64_t>(f) * xs[2];
      const int64_t w0 = static_cast<int64_t>(b) * ws[0] + static_cast<int64_t>(f) * ws[2];
      for (uint64_t o = 0; o < order; ++o) {
        const int64_t xa = x0 + static_cast<int64_t>(o) * xs[3];
        const int64_t wa = w0 + static_cast<int64_t>(o) * ws[3];
        const float xr = element_at<Checked>(spectrum, xa);
        const float xi = element_at<Checked>(spectrum, xa + xs[1]);
        const float wr = element_at<Checked>(coefficients, wa);
        const float wi = element_at<Checked>(coefficients, wa + ws[1]);
        const float pr = wr * xr - wi * xi;
        const float pi = wi * xr + wr * xi;
        re = pr + re;
        im = pi + im;
      }
      out.data[re_at] = re;
      out.data[im_at] = im;
    }
  }
}

}  // namespace

Tensor complex_spectrogram_filter(const Tensor& spectrum, const Tensor& coefficients,
                                  HeapArena& arena) {
  const auto dims = spectrum.dims();
  check_index(3, dims.size());  // four dimensions: [B, 2, D, O]
  const uint64_t batch = dims[0];
  const uint64_t d = dims[2];
  const uint64_t order = dims[3];

  Tensor out = arena.alloc_tensor({batch, 2, d, 1});
  std::fill(out.data, out.data + out.len, 0.0f);
  // Both walks checked once, and the taps read without a check each, where they fit.
  const Shape4 walk{batch, 2, d, order};
  if (walk_within(walk, spectrum.strides, spectrum.len) &&
      walk_within(walk, coefficients.strides, coefficients.len)) {
    filter_bins<false>(spectrum, coefficients, out, batch, d, order);
  } else {
    filter_bins<true>(spectrum, coefficients, out, batch, d, order);
  }
  return out;
}

}  // namespace morvex
