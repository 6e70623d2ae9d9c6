/*
 * Computes the tables for windowed overlap-add and for band limiting, each returned as a new
 * vector. The synthesis window is derived from an analysis window, so the two must be used as a
 * pair with the same hop.
 */
#include "velx_dsp/windows/windows.h"

#include <algorithm>
#include <cmath>

#include "morvex/error/error.h"

namespace velx_dsp {

std::vector<float> hann_window(std::uint64_t n) {
  std::vector<float> w(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    w[i] = 0.5f - std::cos(static_cast<float>(i) * 6.2831855f / static_cast<float>(n)) * 0.5f;
  }
  return w;
}

// For the Hann window 0, 0.5, 1, 0.5 and a hop of 2, the denominators are 1 and 0.5 and the result
// is 0, 1, 1, 1. Window times result is then 0, 0.5, 1, 0.5, whose halves add up to 1 at both
// positions.
std::vector<float> synthesis_window(std::span<const float> window, std::uint64_t hop_len) {
  const std::uint64_t n = window.size();
  morvex::check(hop_len < n, "assertion failed: hop_len < window.len()");
  morvex::check(hop_len != 0, "chunk size must be non-zero");
  // The squared window, zero-extended to whole rows of hop_len, summed row by row.
  std::vector<float> denominator(hop_len, 0.0f);
  for (std::uint64_t row = 0; row * hop_len < n; ++row) {
    for (std::uint64_t j = 0; j < hop_len; ++j) {
      const std::uint64_t i = row * hop_len + j;
      const float sq = i < n ? window[i] * window[i] : 0.0f;
      denominator[j] = denominator[j] + sq;
    }
  }
  std::vector<float> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = window[i] / denominator[i % hop_len];
  return out;
}

std::vector<float> band_taper(std::uint64_t len, std::uint64_t cutoff, std::uint64_t width) {
  morvex::check(len >= 1, "assertion failed: len >= 1");
  // Both ends are clamped before the arithmetic, since the unsigned subtraction or addition could
  // wrap.
  const std::uint64_t lo = width > cutoff ? 0 : cutoff - width;
  const std::uint64_t reach = cutoff > UINT64_MAX - width ? UINT64_MAX : cutoff + width;
  const std::uint64_t hi = std::min(len - 1, reach);
  std::vector<float> g(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    // With len 481, cutoff 160 and width 8, lo is 152 and hi is 168, so bin 160 gets x = π/2 and a
    // gain of 0.5.
    if (i <= lo) {
      g[i] = 1.0f;
    } else if (i < hi) {
      // lo < i < hi, so the span hi − lo is positive here.
      const float x = static_cast<float>(i - lo) / static_cast<float>(hi - lo) * 3.1415927f;
      g[i] = (std::cos(x) + 1.0f) * 0.5f;
    } else {
      g[i] = 0.0f;
    }
  }
  g[0] = 1.0f;
  g[len - 1] = std::clamp(g[len - 1], 0.0f, 1.0f);
  return g;
}

}  // namespace velx_dsp
