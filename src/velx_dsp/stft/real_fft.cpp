#include "velx_dsp/stft/real_fft.h"

#include <climits>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "morvex/error/error.h"

namespace velx_dsp {

struct RealFft::Plans {
  Eigen::FFT<float> fft{Eigen::FFT<float>::impl_type(),
                        static_cast<Eigen::FFT<float>::Flag>(Eigen::FFT<float>::HalfSpectrum |
                                                             Eigen::FFT<float>::Unscaled)};
};

RealFft::RealFft(std::uint64_t len) : plans_(std::make_unique<Plans>()), len_(len) {
  morvex::check(len >= 2 && len % 2 == 0, "real FFT length must be even and at least 2");
  // The transform library indexes with int.
  morvex::check(len <= INT_MAX / 2, "real FFT length exceeds the transform's range");
  // The library makes its plans, twiddles and work buffers on the first call of each
  // direction and reuses them afterwards: run both once here so later calls allocate nothing.
  std::vector<float> time(len, 0.0f);
  std::vector<std::complex<float>> freq(len / 2 + 1);
  forward(time, freq);
  inverse(freq, time);
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  morvex::check_equal(input.size(), len_);
  morvex::check_equal(output.size(), len_ / 2 + 1);
  plans_->fft.fwd(output.data(), input.data(), static_cast<Eigen::Index>(len_));
}

void RealFft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  morvex::check_equal(input.size(), len_ / 2 + 1);
  morvex::check_equal(output.size(), len_);
  plans_->fft.inv(output.data(), input.data(), static_cast<Eigen::Index>(len_));
}

}  // namespace velx_dsp
