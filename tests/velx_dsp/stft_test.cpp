/*
 * Checks windows, band tapers, the streaming transform pair and the real FFT under it. Window and
 * taper values are pinned first with literals and formulas, and those same functions then supply
 * the expected values for the tables inside Stft. A hop of samples goes through forward into a
 * spectrum of the model's bin count and comes back through inverse. History carried between calls
 * makes the order of calls matter until reset. The FFT is compared with slow double-precision
 * sums, and stop messages and allocation counts are checked along the way.
 */
#include "velx_dsp/stft/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <random>
#include <vector>

#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "velx_dsp/stft/real_fft.h"
#include "velx_dsp/windows/windows.h"

namespace {

using velx_dsp::band_taper;
using velx_dsp::hann_window;
using velx_dsp::RealFft;
using velx_dsp::Stft;
using Bins = std::vector<std::complex<float>>;

TEST(Windows, HannOfFourAndItsSynthesisWindow) {
  // The window is periodic: 0.5 − 0.5·cos(2πi/4) gives 0, 0.5, 1, 0.5 with no closing zero, so two
  // copies half a length apart sum to 1 at each sample.
  const std::vector<float> hann = hann_window(4);
  EXPECT_EQ(hann, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  // D = (0 + 1, 0.25 + 0.25) = (1, 0.5).
  EXPECT_EQ(velx_dsp::synthesis_window(hann, 2), (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f}));
  // The hop must be strictly shorter than the window. A hop of 0 passes that comparison and stops
  // at the next check instead, hence the different message below.
  EXPECT_EQ(test_support::stop_message([&] { velx_dsp::synthesis_window(hann, 4); }),
            "assertion failed: hop_len < window.len()");
  EXPECT_EQ(test_support::stop_message([&] { velx_dsp::synthesis_window(hann, 0); }),
            "chunk size must be non-zero");
}

TEST(Windows, SynthesisWindowSumsOverRowsOfTheHop) {
  // n = 5, hop 2: rows (w0², w1²), (w2², w3²), (w4², 0).
  const std::vector<float> w{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // The sums are 35 and 20; the short last row adds only its first entry. Both are whole numbers
  // that float holds exactly, so the quotients can be compared without a tolerance, for example
  // out[4] = 5 / 35.
  const std::vector<float> d{1.0f + 9.0f + 25.0f, 4.0f + 16.0f};
  const std::vector<float> out = velx_dsp::synthesis_window(w, 2);
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(out[i], w[i] / d[i % 2]);
}

TEST(Windows, BandTaperFollowsARaisedCosineAcrossItsSpan) {
  // lo 0, hi 5, span 5: entry 0 is 1, entries 1 … 4 on the cosine, entry 5 is 0.
  const std::vector<float> g = band_taper(6, 2, 4);
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0], 1.0f);
  // The cosine is sampled at fifths of π: entry 1 is about 0.905 and entry 4 about 0.095, so the
  // fall is symmetric about the middle of the span.
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(g[i], (std::cos(i / 5.0 * std::numbers::pi) + 1) * 0.5, 1e-6);
  EXPECT_EQ(g[5], 0.0f);

  // The inverse taper at 48 kHz: 1 up to bin 456, 0 at the Nyquist bin 480.
  const std::vector<float> nyquist = band_taper(481, 480, 24);
  EXPECT_EQ(nyquist[456], 1.0f);
  // The strict comparisons fix where the slope starts and ends: one bin past 456 has already
  // dropped to about 0.996, and one bin before 480 is still about 0.004.
  EXPECT_LT(nyquist[457], 1.0f);
  EXPECT_GT(nyquist[479], 0.0f);
  EXPECT_EQ(nyquist[480], 0.0f);

  // With a single bin the start and the end of the span are both entry 0, and the pass value 1
  // wins over the closing 0.
  EXPECT_EQ(band_taper(1, 0, 4), std::vector<float>{1.0f});
  EXPECT_EQ(test_support::stop_message([&] { band_taper(0, 0, 4); }), "assertion failed: len >= 1");
}

// Expected sizes for one pair of rates. Cutoffs and widths count transform bins at the host rate,
// not model bins; the stream operator makes a failing case readable in the test output.
struct RateCase {
  std::uint32_t host_rate;
  std::uint32_t model_rate;
  std::uint64_t model_bins;
  std::uint64_t hop_len;
  // The lower of the two Nyquist frequencies as a host bin, cut down to a whole number: at 22049
  // Hz with a 16 kHz model, 220 × 16000 / 22049 = 159.6 gives 159.
  std::uint64_t forward_cutoff;
  // In each row a width is a twentieth of its cutoff, rounded to nearest: 159 gives 8 and 1913
  // gives 96. The inverse taper has the hop length as its cutoff, so the two widths differ when
  // the model band is narrower.
  std::uint64_t forward_width;
  std::uint64_t inverse_width;
  friend std::ostream& operator<<(std::ostream& os, const RateCase& c) {
    return os << c.host_rate << " Hz with a " << c.model_bins << "-bin " << c.model_rate << " Hz model";
  }
};

// Both model shapes cover 10 ms per hop, 160 / 16000 and 480 / 48000, so the host hop is a
// hundredth of the host rate, rounded: 22049 gives 220.
const RateCase kRates[] = {
    {8000, 16000, 161, 80, 80, 4, 4},
    {8000, 48000, 481, 80, 80, 4, 4},
    {16000, 16000, 161, 160, 160, 8, 8},
    {16000, 48000, 481, 160, 160, 8, 8},
    {22049, 16000, 161, 220, 159, 8, 11},
    {22049, 48000, 481, 220, 220, 11, 11},
    // f32(160 ÷ 16000) × 22050 is exactly 220.5, which rounds up.
    {22050, 16000, 161, 221, 160, 8, 11},
    {22050, 48000, 481, 221, 221, 11, 11},
    {44100, 16000, 161, 441, 160, 8, 22},
    {44100, 48000, 481, 441, 441, 22, 22},
    {48000, 16000, 161, 480, 160, 8, 24},
    {48000, 48000, 481, 480, 480, 24, 24},
    // A prime hop: the transform takes its chirp-z form.
    {191300, 48000, 481, 1913, 480, 24, 96},
};

class StftRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(StftRates, HopLengthAndTapers) {
  const RateCase& c = GetParam();
  const Stft stft(c.host_rate, c.model_rate, c.model_bins);
  EXPECT_EQ(stft.hop_len(), c.hop_len);
  EXPECT_EQ(stft.fft_len(), 2 * c.hop_len);
  EXPECT_EQ(stft.latency(), c.hop_len);
  // A real transform of 2 × hop samples has hop + 1 distinct bins, which sets the taper length.
  EXPECT_EQ(stft.forward_taper(), band_taper(c.hop_len + 1, c.forward_cutoff, c.forward_width));
  EXPECT_EQ(stft.inverse_taper(), band_taper(c.hop_len + 1, c.hop_len, c.inverse_width));
  EXPECT_EQ(stft.analysis_window(), hann_window(2 * c.hop_len));
  // Overlap-add of two frames reconstructs: w[i]·s[i] + w[i + hop]·s[i + hop] = 1.
  for (std::uint64_t i = 0; i < c.hop_len; ++i) {
    const float sum = stft.analysis_window()[i] * stft.synthesis_window()[i] +
                      stft.analysis_window()[i + c.hop_len] * stft.synthesis_window()[i + c.hop_len];
    ASSERT_NEAR(sum, 1.0f, 1e-6f) << "sample " << i;
  }
}

TEST_P(StftRates, ForwardAndInverseAllocateNothing) {
  const RateCase& c = GetParam();
  Stft stft(c.host_rate, c.model_rate, c.model_bins);
  std::vector<float> hop(stft.hop_len(), 0.25f);
  Bins spectrum(c.model_bins);
  // Opened after the transform and both buffers exist, so only forward, inverse and reset are
  // counted. Any allocation made on first use would show up here as well.
  test_support::AllocationScope scope;
  for (int i = 0; i < 3; ++i) {
    stft.forward(hop, spectrum);
    stft.inverse(spectrum, hop);
  }
  stft.reset();
  EXPECT_EQ(scope.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, StftRates, ::testing::ValuesIn(kRates));

TEST(StftTapers, ModelBandEdgeAtAHigherHostRate) {
  // The 16 kHz model at 48 kHz: 1 at bin 152, one half at its band edge 160, 0 from 168.
  const Stft stft(48000, 16000, 161);
  const std::vector<float>& g = stft.forward_taper();
  EXPECT_EQ(g[152], 1.0f);
  EXPECT_NEAR(g[160], 0.5f, 1e-6f);
  EXPECT_GT(g[167], 0.0f);
  // Bins are 48000 / 960 = 50 Hz wide, which puts the 8 kHz band edge at 160 and the taper's ends
  // 8 bins to either side.
  for (std::size_t k = 168; k < g.size(); ++k) ASSERT_EQ(g[k], 0.0f) << k;
}

TEST(StftBins, HostBinsTheModelLacksAreZeroAndExtraModelBinsDropped) {
  // 8 kHz host, 161-bin model: 81 transform bins, 80 zero bins.
  Stft stft(8000, 16000, 161);
  std::vector<float> hop(80);
  for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = std::sin(0.7f * i) + 0.2f * std::cos(2.9f * i);
  // Filled with a non-zero value so that the zeros expected above bin 80 must have been written by
  // forward, not left over from construction.
  Bins spectrum(161, {9.0f, 9.0f});
  stft.forward(hop, spectrum);
  bool any_nonzero = false;
  for (std::size_t k = 0; k < 81; ++k) any_nonzero |= std::abs(spectrum[k]) > 0.0f;
  EXPECT_TRUE(any_nonzero);
  for (std::size_t k = 81; k < 161; ++k) ASSERT_EQ(spectrum[k], std::complex<float>(0.0f, 0.0f)) << k;

  // Whatever the model puts above bin 80 never reaches the output.
  Stft a(8000, 16000, 161), b(8000, 16000, 161);
  Bins with_extra = spectrum;
  for (std::size_t k = 81; k < 161; ++k) with_extra[k] = {5.0f, -3.0f};
  std::vector<float> out_a(80), out_b(80);
  // inverse keeps overlap from earlier calls, so each spectrum gets its own fresh transform;
  // sharing one would let the first call change the second result.
  a.inverse(spectrum, out_a);
  b.inverse(with_extra, out_b);
  EXPECT_EQ(out_a, out_b);
}

struct SineCase {
  std::uint32_t host_rate;
  std::uint32_t model_rate;
  std::uint64_t model_bins;
  friend std::ostream& operator<<(std::ostream& os, const SineCase& c) {
    return os << c.host_rate << " Hz, " << c.model_bins << " bins";
  }
};

class StftReconstruction : public ::testing::TestWithParam<SineCase> {};

// With an identity between forward and inverse, each output hop is the input hop before it.
TEST_P(StftReconstruction, OutputIsTheInputOneHopLate) {
  const SineCase& c = GetParam();
  Stft stft(c.host_rate, c.model_rate, c.model_bins);
  const std::uint64_t hop_len = stft.hop_len();
  // A 1 kHz tone lies far below 7.6 kHz, where the lowest taper among these cases starts to fall,
  // so the tapers should leave it unchanged.
  std::vector<float> signal(12 * hop_len);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / c.host_rate));
  }
  // Fade in over two hops: an abrupt start after the zero history would reach above the
  // tapers' band edges, which trim it.
  for (std::size_t i = 0; i < 2 * hop_len; ++i) {
    signal[i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / (2.0 * hop_len)));
  }
  Bins spectrum(c.model_bins);
  std::vector<float> out(hop_len);
  constexpr float tolerance = 1e-6f;  // a few f32 steps at an amplitude of 0.5
  for (int round = 0; round < 2; ++round) {
    for (std::size_t h = 0; h < 12; ++h) {
      const std::span<const float> in(signal.data() + h * hop_len, hop_len);
      stft.forward(in, spectrum);
      stft.inverse(spectrum, out);
      for (std::size_t i = 0; i < hop_len; ++i) {
        // The first output hop comes from the half of the frame that holds the zero history. In
        // the second round this also exposes a reset that left old samples behind.
        const float expected = h == 0 ? 0.0f : signal[(h - 1) * hop_len + i];
        ASSERT_NEAR(out[i], expected, tolerance) << "round " << round << " hop " << h << " sample " << i;
      }
    }
    stft.reset();  // the second round starts from zeros again
  }
}

INSTANTIATE_TEST_SUITE_P(Sine1kHz, StftReconstruction,
                         ::testing::Values(SineCase{16000, 16000, 161}, SineCase{44100, 48000, 481},
                                           SineCase{48000, 48000, 481}, SineCase{48000, 16000, 161},
                                           SineCase{191300, 48000, 481}));

TEST(StftChecks, WrongLengthsStopBeforeAnyChange) {
  Stft stft(16000, 16000, 161);
  std::vector<float> hop(160, 1.0f), long_hop(161, 1.0f);
  Bins spectrum(161), short_spectrum(160);
  // Both lengths are wrong here, and the message shows that the input is checked first.
  EXPECT_EQ(test_support::stop_message([&] { stft.forward(long_hop, short_spectrum); }),
            "Wrong input length for STFT");
  EXPECT_EQ(test_support::stop_message([&] { stft.forward(hop, short_spectrum); }),
            "Wrong output length for STFT");
  // The rejected call had a valid hop of ones. A zero history proves that the output length was
  // checked before any input was stored.
  for (float sample : stft.input_history()) ASSERT_EQ(sample, 0.0f);
  EXPECT_EQ(test_support::stop_message([&] { stft.inverse(short_spectrum, long_hop); }),
            "Wrong input length for ISTFT");
  EXPECT_EQ(test_support::stop_message([&] { stft.inverse(spectrum, long_hop); }),
            "Wrong output length for ISTFT");

  // A one-bin model gives a hop of 0, which the synthesis window refuses.
  EXPECT_EQ(test_support::stop_message([&] { Stft(16000, 16000, 1); }),
            "assertion failed: hop_len < window.len()");
  // The hop would be 99999 s × 192000 Hz, about 1.9 × 10^10 samples.
  EXPECT_EQ(test_support::stop_message([&] { Stft(192000, 1, 100000); }), "STFT hop length out of range");
}

// Naive transforms in double, straight from the definitions.
std::vector<std::complex<double>> naive_forward(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k·t modulo n keeps the angle within one turn, where it loses less precision. For
      // n = 4, k = 2, t = 3 the product 6 becomes 2, the angle −π and the factor −1.
      out[k] += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * t % n) / n);
    }
  }
  return out;
}

std::vector<double> naive_inverse(const Bins& bins) {
  const std::size_t n = 2 * (bins.size() - 1);
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    // The first and last bins have no mirrored partner, so they count once and only by their real
    // parts; the last one alternates in sign with t.
    double sum = bins[0].real() + (t % 2 == 0 ? 1.0 : -1.0) * bins[n / 2].real();
    for (std::size_t k = 1; k < n / 2; ++k) {
      const std::complex<double> bin(bins[k].real(), bins[k].imag());
      // An interior bin and its conjugate mirror add up to twice the real part, so the upper half
      // of the spectrum is not needed. Nothing is divided by n.
      sum += 2.0 * (bin * std::polar(1.0, 2.0 * std::numbers::pi * double(k * t % n) / n)).real();
    }
    out[t] = sum;
  }
  return out;
}

TEST(RealFft, MatchesTheNaiveTransformAtEveryFrameLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // Covers twice each hop length in the rate table, the smallest sizes, and further lengths such
  // as 194, 206 and 886 that are twice a prime.
  for (std::uint64_t n : {2, 4, 6, 160, 194, 206, 220, 320, 440, 442, 882, 886, 960, 3826, 3840}) {
    SCOPED_TRACE(::testing::Message() << "N = " << n);
    RealFft fft(n);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    Bins bins(n / 2 + 1);
    std::vector<float> back(n);
    // Each output sums N terms of magnitude ≤ 1; float rounding grows with the length.
    const double tolerance = 2e-6 * std::sqrt(double(n)) * std::log2(double(n) + 1);

    test_support::AllocationScope scope;
    fft.forward(x, bins);
    // Read before naive_forward runs, because its result vector would be counted too.
    EXPECT_EQ(scope.count(), 0u);
    const auto expected = naive_forward(x);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      ASSERT_NEAR(bins[k].real(), expected[k].real(), tolerance) << "bin " << k;
      ASSERT_NEAR(bins[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
    }

    // Unscaled inverse: inverse(forward(x)) = N·x.
    fft.inverse(bins, back);
    for (std::size_t t = 0; t < n; ++t) ASSERT_NEAR(back[t], double(n) * x[t], tolerance * 4) << t;

    // Any half spectrum; the imaginary parts of the first and last bins do not count.
    for (auto& bin : bins) bin = {uniform(rng), uniform(rng)};
    const std::vector<double> reference = naive_inverse(bins);
    // A fresh scope restarts the count, leaving out the vector that holds the reference.
    scope = test_support::AllocationScope();
    fft.inverse(bins, back);
    EXPECT_EQ(scope.count(), 0u);
    for (std::size_t t = 0; t < n; ++t) ASSERT_NEAR(back[t], reference[t], tolerance * 4) << t;
  }
  // 5 breaks the even rule and 0 the minimum; both give the same message.
  EXPECT_EQ(test_support::stop_message([&] { RealFft(5); }), "real FFT length must be even and at least 2");
  EXPECT_EQ(test_support::stop_message([&] { RealFft(0); }), "real FFT length must be even and at least 2");
}

}  // namespace
