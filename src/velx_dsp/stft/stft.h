#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "velx_dsp/stft/real_fft.h"

namespace velx_dsp {

// Short-time Fourier transform of one mono stream at the host rate, framed so that its bin
// spacing equals the model's: bin k here lies at the frequency of the model's bin k. Frames
// are N = 2 × hop_len samples with a periodic Hann analysis window; forward then inverse
// reconstructs the input one hop late. All buffers and plans are made by the constructor;
// forward and inverse allocate nothing.
class Stft {
 public:
  Stft(std::uint32_t host_rate, std::uint32_t model_rate, std::uint64_t model_bins);

  // The hop a transform for these arguments gets: round(f32(model_bins − 1) ÷ f32(model_rate)
  // × f32(host_rate)), saturating. 0 means no transform can be built.
  static std::uint64_t host_hop(std::uint32_t host_rate, std::uint32_t model_rate,
                                std::uint64_t model_bins);

  std::uint64_t hop_len() const { return hop_len_; }
  std::uint64_t fft_len() const { return 2 * hop_len_; }
  std::uint64_t model_bins() const { return model_bins_; }
  // Delay in samples added by a forward-inverse pair.
  std::uint64_t latency() const { return latency_; }

  const std::vector<float>& analysis_window() const { return analysis_window_; }
  const std::vector<float>& synthesis_window() const { return synthesis_window_; }
  const std::vector<float>& forward_taper() const { return forward_taper_; }
  const std::vector<float>& inverse_taper() const { return inverse_taper_; }
  const std::vector<float>& input_history() const { return input_history_; }

  // One hop of hop_len samples in, one frame of model_bins bins out (host bins the model
  // lacks are dropped, model bins the host lacks are zero).
  void forward(std::span<const float> input, std::span<std::complex<float>> output);

  // One frame of model_bins bins in, one hop of hop_len samples out.
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);

  // Clears the input history and the pending overlap; windows, tapers and plans stay.
  void reset();

 private:
  RealFft fft_;
  std::vector<float> time_buffer_;
  std::vector<std::complex<float>> freq_buffer_;
  float scale_;
  std::vector<float> input_history_;
  std::vector<float> analysis_window_;
  std::vector<float> synthesis_window_;
  std::vector<float> overlap_;
  std::vector<float> forward_taper_;
  std::vector<float> inverse_taper_;
  std::uint64_t hop_len_;
  std::uint64_t model_bins_;
  std::uint64_t latency_;
};

}  // namespace velx_dsp
