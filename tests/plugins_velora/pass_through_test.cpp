// With the writer's placeholder weights the network of each built-in layout hands back its target
// frame unchanged. End to end, a processor then returns its input delayed by its output delay.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <variant>
#include <vector>

#include "placeholder_models.h"
#include "velx_sdk/processor/processor.h"

namespace plugins_velora {
namespace {

struct PassCase {
  const char* name;
  EnhancerModel model;
  uint32_t sample_rate;
  uint16_t channels;

  friend std::ostream& operator<<(std::ostream& os, const PassCase& c) { return os << c.name; }
};

// Speech-band content: harmonics of 150 Hz up to 3.9 kHz with decreasing amplitude, about -20
// dBFS in all, the same in every channel.
float speech_band(uint64_t n, uint32_t sample_rate) {
  const double t = double(n) / sample_rate;
  double v = 0;
  for (int k = 1; k <= 26; ++k) v += 0.05 / k * std::sin(2 * std::numbers::pi * 150.0 * k * t + k);
  return float(v);
}

class PassThrough : public testing::TestWithParam<PassCase> {};

TEST_P(PassThrough, OutputIsTheInputDelayedByTheOutputDelay) {
  const PassCase& c = GetParam();
  auto created = velx_sdk::Processor::create(placeholder_model(c.model));
  auto& processor = std::get<velx_sdk::Processor>(created);
  const uint64_t frames = c.sample_rate / 100;  // one hop per call
  ASSERT_FALSE(processor.initialize({c.sample_rate, c.channels, frames, false}));
  const uint64_t delay = 3 * frames;  // two hops of model latency and one of the STFT

  const uint64_t total = 60 * frames;
  std::vector<float> output;
  output.reserve(total * c.channels);
  std::vector<float> frame(frames * c.channels);
  for (uint64_t start = 0; start < total; start += frames) {
    for (uint64_t f = 0; f < frames; ++f) {
      for (uint16_t ch = 0; ch < c.channels; ++ch) {
        frame[f * c.channels + ch] = speech_band(start + f, c.sample_rate);
      }
    }
    ASSERT_FALSE(processor.process_interleaved(frame));
    output.insert(output.end(), frame.begin(), frame.end());
  }

  // Compare after the first 20 hops, by which the overlap-add has settled.
  double signal = 0, error = 0;
  for (uint64_t n = 20 * frames; n < total; ++n) {
    const double expected = speech_band(n - delay, c.sample_rate);
    for (uint16_t ch = 0; ch < c.channels; ++ch) {
      const double got = output[n * c.channels + ch];
      signal += expected * expected;
      error += (got - expected) * (got - expected);
    }
  }
  const double error_db = 10 * std::log10(error / signal);
  // Within 0.1 dB: the difference is at least 39 dB below the signal (10^(-0.1/20) = 1 - 0.0114).
  EXPECT_LT(error_db, -39.0) << "difference " << error_db << " dB relative to the signal";
}

INSTANTIATE_TEST_SUITE_P(
    BuiltIn, PassThrough,
    testing::Values(PassCase{"CorvelL48kStereo", EnhancerModel::CorvelL, 48000, 2},
                    PassCase{"CorvelS44k1Mono", EnhancerModel::CorvelS, 44100, 1},
                    PassCase{"PellinL16kMono", EnhancerModel::PellinL, 16000, 1},
                    // The model choice ignores the host rate.
                    PassCase{"PellinL48kStereo", EnhancerModel::PellinL, 48000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plugins_velora
