/*
 * Turns a stream of host-rate samples into frames of model bins and back, one hop per call. The
 * constructor derives the hop from the two rates and the bin count, then sizes the windows, tapers
 * and buffers from it. The forward path slides a two-hop history, windows and transforms it, and
 * fits the bins to the model's count; the inverse path undoes this and overlap-adds the result.
 * Both directions share the scratch buffers, while the history and the overlap carry over between
 * calls, so hops must be passed in stream order.
 */
#include "velx_dsp/stft/stft.h"

#include <algorithm>
#include <cmath>

#include "morvex/error/error.h"
#include "velx_dsp/saturate.h"
#include "velx_dsp/windows/windows.h"

namespace velx_dsp {
namespace {

// Taper width: 5 % of `bins`, rounded, at least 4 bins.
std::uint64_t taper_width(std::uint64_t bins) {
  // 480 bins give a width of 24; 40 bins would give 2 and are raised to 4.
  return std::max<std::uint64_t>(saturating_u64(std::round(static_cast<float>(bins) * 0.05f)), 4);
}

// A hop too long for any real configuration, refused before the frame length 2 × hop
// overflows or the buffers are sized from it (hop 0 is refused by the synthesis window).
std::uint64_t checked_frame_len(std::uint64_t hop_len) {
  morvex::check(hop_len <= (std::uint64_t{1} << 28), "STFT hop length out of range");
  return 2 * hop_len;
}

}  // namespace

// The division first, both in f32, halves away from zero.
std::uint64_t Stft::host_hop(std::uint32_t host_rate, std::uint32_t model_rate,
                             std::uint64_t model_bins) {
  // The test for 0 keeps the unsigned subtraction from wrapping. For 481 bins, a model rate of
  // 48000 and a host rate of 44100, the hop is 480 / 48000 × 44100 = 441.
  const float bins = static_cast<float>(model_bins == 0 ? 0 : model_bins - 1);
  return saturating_u64(std::round(bins / static_cast<float>(model_rate) * static_cast<float>(host_rate)));
}

// The hop is computed from the arguments for fft_ as well, because fft_ is declared before
// hop_len_ and so is initialised while that member is still unset. The minimum length of 2 lets
// RealFft be built for a hop of 0, which synthesis_window then refuses.
Stft::Stft(std::uint32_t host_rate, std::uint32_t model_rate, std::uint64_t model_bins)
    : fft_(std::max<std::uint64_t>(checked_frame_len(host_hop(host_rate, model_rate, model_bins)), 2)),
      hop_len_(host_hop(host_rate, model_rate, model_bins)),
      model_bins_(model_bins),
      latency_(hop_len_) {
  const std::uint64_t n = 2 * hop_len_;
  analysis_window_ = hann_window(n);
  synthesis_window_ = velx_dsp::synthesis_window(analysis_window_, hop_len_);
  time_buffer_.assign(n, 0.0f);
  freq_buffer_.assign(hop_len_ + 1, {0.0f, 0.0f});
  scale_ = 1.0f / static_cast<float>(n);

  // The model's band edge (half its rate) as a bin index of this transform.
  const float host = static_cast<float>(host_rate);
  // With a model rate of 16000, a host rate of 48000 and n = 960 the edge is bin 160. With 48000,
  // 44100 and n = 882 it would be bin 480, which the minimum below lowers to the last bin, 441.
  const float edge = std::floor(static_cast<float>(model_rate) * static_cast<float>(n) / (host + host));
  const std::int64_t signed_cutoff = saturating_i64(edge);
  const std::uint64_t cutoff =
      signed_cutoff < 0 ? 0 : std::min(static_cast<std::uint64_t>(signed_cutoff), hop_len_);
  forward_taper_ = band_taper(hop_len_ + 1, cutoff, taper_width(cutoff));
  // Centred on the last bin, so just the first half of the fall fits: for a hop of 480 the gain
  // leaves 1 after bin 456 and reaches 0 at bin 480.
  inverse_taper_ = band_taper(hop_len_ + 1, hop_len_, taper_width(hop_len_));

  input_history_.assign(n, 0.0f);
  overlap_.assign(hop_len_, 0.0f);
}

void Stft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  morvex::check(input.size() == hop_len_, "Wrong input length for STFT");
  morvex::check(output.size() == model_bins_, "Wrong output length for STFT");
  const std::uint64_t n = 2 * hop_len_;
  // The newer half must move to the front before the new hop overwrites it.
  std::copy(input_history_.begin() + hop_len_, input_history_.end(), input_history_.begin());
  std::copy(input.begin(), input.end(), input_history_.begin() + hop_len_);
  for (std::uint64_t i = 0; i < n; ++i) time_buffer_[i] = input_history_[i] * analysis_window_[i];
  fft_.forward(time_buffer_, freq_buffer_);
  for (std::uint64_t k = 0; k <= hop_len_; ++k) {
    const float g = forward_taper_[k];
    freq_buffer_[k] = {freq_buffer_[k].real() * g, freq_buffer_[k].imag() * g};
  }
  // With 481 model bins and a hop of 441, 442 bins are copied and the last 39 are filled with
  // zeros.
  const std::uint64_t kept = std::min(model_bins_, hop_len_ + 1);
  std::copy_n(freq_buffer_.begin(), kept, output.begin());
  std::fill(output.begin() + kept, output.end(), std::complex<float>(0.0f, 0.0f));
}

void Stft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  morvex::check(input.size() == model_bins_, "Wrong input length for ISTFT");
  morvex::check(output.size() == hop_len_, "Wrong output length for ISTFT");
  const std::uint64_t n = 2 * hop_len_;
  const std::uint64_t kept = std::min(model_bins_, hop_len_ + 1);
  std::copy_n(input.begin(), kept, freq_buffer_.begin());
  std::fill(freq_buffer_.begin() + kept, freq_buffer_.end(), std::complex<float>(0.0f, 0.0f));
  for (std::uint64_t k = 0; k <= hop_len_; ++k) {
    const float g = inverse_taper_[k];
    freq_buffer_[k] = {freq_buffer_[k].real() * g, freq_buffer_[k].imag() * g};
  }
  freq_buffer_[0].imag(0.0f);
  freq_buffer_[hop_len_].imag(0.0f);
  fft_.inverse(freq_buffer_, time_buffer_);
  // RealFft is unscaled, so a round trip multiplies by n; scale_ takes that factor out again.
  for (std::uint64_t i = 0; i < n; ++i) time_buffer_[i] = time_buffer_[i] * scale_ * synthesis_window_[i];
  // The first half of this frame completes the tail saved by the previous call. The sum must be
  // copied out before the second half replaces it in overlap_.
  for (std::uint64_t i = 0; i < hop_len_; ++i) overlap_[i] += time_buffer_[i];
  std::copy(overlap_.begin(), overlap_.end(), output.begin());
  std::copy(time_buffer_.begin() + hop_len_, time_buffer_.end(), overlap_.begin());
}

void Stft::reset() {
  std::fill(input_history_.begin(), input_history_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

}  // namespace velx_dsp
