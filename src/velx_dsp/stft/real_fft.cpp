#include "velx_dsp/stft/real_fft.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <numbers>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "morvex/error/error.h"

namespace velx_dsp {
namespace {

using Complex = std::complex<float>;

// The power-of-two length of the chirp-z convolution: at least 2N − 1.
std::uint64_t chirp_z_len(std::uint64_t n) {
  std::uint64_t m = 1;
  while (m < 2 * n - 1) m *= 2;
  return m;
}

// The library's mixed-radix transform spends about N × p operations on each prime factor
// p > 5 of N (radices 2 to 5 have cheap butterflies); the chirp-z form about 2 × M log2 M.
// The lengths of common rates (N = 320, 882, 960, …) stay with the library; a hop with a
// large prime factor (191300 Hz gives 1913) would otherwise take longer than the hop lasts.
bool prefer_chirp_z(std::uint64_t n) {
  std::uint64_t generic_work = 0;
  std::uint64_t rest = n;
  for (std::uint64_t p = 2; p * p <= rest; ++p) {
    for (; rest % p == 0; rest /= p) {
      if (p > 5) generic_work += n * p;
    }
  }
  if (rest > 5) generic_work += n * rest;
  const std::uint64_t m = chirp_z_len(n);
  return generic_work > 2 * m * static_cast<std::uint64_t>(std::bit_width(m) - 1);
}

}  // namespace

// Either the library's real transform of length N, or, when N has a large prime factor,
// Bluestein's chirp-z form of the length-N DFT:
//   X[k] = c[k] · Σ_n (x[n]·c[n]) · conj(c[k − n]),  c[m] = e^{−πi·m²/N},
// the sum being a circular convolution of length M ≥ 2N − 1, a power of two, done with
// the library's complex transform. Every buffer is sized here.
struct RealFft::Plans {
  Eigen::FFT<float> fft{Eigen::FFT<float>::impl_type(),
                        static_cast<Eigen::FFT<float>::Flag>(Eigen::FFT<float>::HalfSpectrum |
                                                             Eigen::FFT<float>::Unscaled)};
  // Chirp-z state, empty when the library transforms N directly.
  std::uint64_t conv_len = 0;           // M
  std::vector<Complex> chirp;           // c[m], m < N
  std::vector<Complex> kernel_spectrum; // DFT of conj(c) laid out circularly, divided by M
  std::vector<Complex> work;            // M
  std::vector<Complex> work_spectrum;   // M

  void make_chirp_z(std::uint64_t n) {
    conv_len = chirp_z_len(n);
    chirp.resize(n);
    for (std::uint64_t m = 0; m < n; ++m) {
      // m² mod 2N keeps the angle small, so it stays exact in double.
      const double angle = -std::numbers::pi * static_cast<double>((m * m) % (2 * n)) / static_cast<double>(n);
      chirp[m] = Complex(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    }
    work.assign(conv_len, Complex(0.0f, 0.0f));
    work_spectrum.assign(conv_len, Complex(0.0f, 0.0f));
    for (std::uint64_t m = 0; m < n; ++m) {
      work[m] = std::conj(chirp[m]);
      if (m != 0) work[conv_len - m] = std::conj(chirp[m]);
    }
    kernel_spectrum.assign(conv_len, Complex(0.0f, 0.0f));
    fft.fwd(kernel_spectrum.data(), work.data(), static_cast<Eigen::Index>(conv_len));
    const float inv_len = 1.0f / static_cast<float>(conv_len);
    for (Complex& bin : kernel_spectrum) bin *= inv_len;
  }

  // The length-N DFT of `work[0 … N)` (zero beyond), written to `work[0 … N)`.
  void chirp_z_in_place(std::uint64_t n) {
    for (std::uint64_t m = 0; m < n; ++m) work[m] *= chirp[m];
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(n), work.end(), Complex(0.0f, 0.0f));
    const auto len = static_cast<Eigen::Index>(conv_len);
    fft.fwd(work_spectrum.data(), work.data(), len);
    for (std::uint64_t k = 0; k < conv_len; ++k) work_spectrum[k] *= kernel_spectrum[k];
    fft.inv(work.data(), work_spectrum.data(), len);
    for (std::uint64_t k = 0; k < n; ++k) work[k] *= chirp[k];
  }
};

RealFft::RealFft(std::uint64_t len) : plans_(std::make_unique<Plans>()), len_(len) {
  morvex::check(len >= 2 && len % 2 == 0, "real FFT length must be even and at least 2");
  // The transform library indexes with int; the chirp-z length is up to 4N.
  morvex::check(len <= INT_MAX / 8, "real FFT length exceeds the transform's range");
  if (prefer_chirp_z(len)) plans_->make_chirp_z(len);
  // The library makes its plans, twiddles and work buffers on the first call of each
  // direction and reuses them afterwards: run both once here so later calls allocate nothing.
  std::vector<float> time(len, 0.0f);
  std::vector<Complex> freq(len / 2 + 1);
  forward(time, freq);
  inverse(freq, time);
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float> input, std::span<Complex> output) {
  morvex::check_equal(input.size(), len_);
  morvex::check_equal(output.size(), len_ / 2 + 1);
  Plans& p = *plans_;
  if (p.conv_len == 0) {
    p.fft.fwd(output.data(), input.data(), static_cast<Eigen::Index>(len_));
    return;
  }
  for (std::uint64_t i = 0; i < len_; ++i) p.work[i] = Complex(input[i], 0.0f);
  p.chirp_z_in_place(len_);
  std::copy_n(p.work.begin(), output.size(), output.begin());
}

void RealFft::inverse(std::span<const Complex> input, std::span<float> output) {
  morvex::check_equal(input.size(), len_ / 2 + 1);
  morvex::check_equal(output.size(), len_);
  Plans& p = *plans_;
  if (p.conv_len == 0) {
    p.fft.inv(output.data(), input.data(), static_cast<Eigen::Index>(len_));
    return;
  }
  // x = Re(IDFT(Y)) = Re(DFT(conj(Y))) for the Hermitian extension Y of the half spectrum,
  // whose first and last bins count by their real parts only.
  const std::uint64_t half = len_ / 2;
  p.work[0] = Complex(input[0].real(), 0.0f);
  p.work[half] = Complex(input[half].real(), 0.0f);
  for (std::uint64_t k = 1; k < half; ++k) {
    p.work[k] = std::conj(input[k]);
    p.work[len_ - k] = input[k];
  }
  p.chirp_z_in_place(len_);
  for (std::uint64_t i = 0; i < len_; ++i) output[i] = p.work[i].real();
}

}  // namespace velx_dsp
