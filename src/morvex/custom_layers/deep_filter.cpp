#include "morvex/custom_layers/deep_filter.h"

#include <algorithm>

namespace morvex {

Tensor complex_spectrogram_filter(const Tensor& spectrum, const Tensor& coefficients,
                                  HeapArena& arena) {
  const auto dims = spectrum.dims();
  check_index(3, dims.size());  // four dimensions: [B, 2, D, O]
  const uint64_t batch = dims[0];
  const uint64_t d = dims[2];
  const uint64_t order = dims[3];
  const Strides4& xs = spectrum.strides;
  const Strides4& ws = coefficients.strides;

  Tensor out = arena.alloc_tensor({batch, 2, d, 1});
  std::fill(out.data, out.data + out.len, 0.0f);
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t f = 0; f < d; ++f) {
      const uint64_t re_at = b * 2 * d + f;
      const uint64_t im_at = re_at + d;
      check_index(im_at, out.len);
      float& re = out.data[re_at];
      float& im = out.data[im_at];
      for (uint64_t o = 0; o < order; ++o) {
        const int64_t xa = static_cast<int64_t>(b) * xs[0] + static_cast<int64_t>(f) * xs[2] +
                           static_cast<int64_t>(o) * xs[3];
        const int64_t wa = static_cast<int64_t>(b) * ws[0] + static_cast<int64_t>(f) * ws[2] +
                           static_cast<int64_t>(o) * ws[3];
        const float xr = spectrum.data[checked_offset(xa, spectrum.len)];
        const float xi = spectrum.data[checked_offset(xa + xs[1], spectrum.len)];
        const float wr = coefficients.data[checked_offset(wa, coefficients.len)];
        const float wi = coefficients.data[checked_offset(wa + ws[1], coefficients.len)];
        const float pr = wr * xr - wi * xi;
        const float pi = wi * xr + wr * xi;
        re = pr + re;
        im = pi + im;
      }
    }
  }
  return out;
}

}  // namespace morvex
