#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>

namespace velx_dsp {

// Real-input FFT of one even length N ≥ 2 in f32, both directions unscaled:
//   forward: X[k] = Σ_n x[n]·e^{−2πi·kn/N}, k = 0 … N/2;
//   inverse: x[n] = X[0] + (−1)^n·X[N/2] + 2·Σ_{k=1}^{N/2−1} Re(X[k]·e^{+2πi·kn/N}),
// so inverse(forward(x)) = N·x. Plans and scratch are made by the constructor; the
// transforms allocate nothing.
class RealFft {
 public:
  explicit RealFft(std::uint64_t len);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  std::uint64_t len() const { return len_; }

  // `input` holds N samples, `output` N/2 + 1 bins.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);
  // `input` holds N/2 + 1 bins (the imaginary parts of the first and last are ignored),
  // `output` N samples.
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
  std::uint64_t len_;
};

}  // namespace velx_dsp
