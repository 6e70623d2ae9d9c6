#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velx_dsp {

// Periodic Hann window of n samples: w[i] = 0.5 − cos(i × 2π ÷ n) × 0.5, in f32. Its
// denominator is n, so w[0] = 0 and w[n/2] = 1.
std::vector<float> hann_window(std::uint64_t n);

// The synthesis window that makes overlap-add of frames hop_len apart reconstruct the input:
// out[i] = window[i] ÷ D[i mod hop_len], D[j] = Σ_r window[r × hop_len + j]², summed in f32
// from row 0. Needs 0 < hop_len < window.size().
std::vector<float> synthesis_window(std::span<const float> window, std::uint64_t hop_len);

// Per-bin gains of len ≥ 1 bins: 1 up to cutoff − width, a raised-cosine fall over the
// 2 × width bins centred on cutoff (cut short at the last bin), 0 beyond.
std::vector<float> band_taper(std::uint64_t len, std::uint64_t cutoff, std::uint64_t width);

}  // namespace velx_dsp
