#pragma once

// What the real-time benchmarks of the processor and of the exported library share, so that
// their figures can be subtracted: the audio they feed and the counters they report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace bench_support {

// A second of interleaved audio (a 440 Hz tone under white noise, the same on every run),
// handed out `frames` frames at a time as a host's audio callback fills its buffer.
class FrameSource {
 public:
  FrameSource(uint32_t sample_rate, uint16_t channels, uint32_t frames)
      : frame_len_(size_t{frames} * channels), signal_(size_t{sample_rate / frames} * frame_len_) {
    uint32_t noise = 1;
    for (size_t i = 0; i < signal_.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;  // a linear congruential generator
      const double t = static_cast<double>(i / channels) / sample_rate;
      signal_[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                                      0.05 * (static_cast<double>(noise >> 8) / (1u << 24) - 0.5));
    }
  }

  size_t frame_len() const { return frame_len_; }

  // Copies the next frame into `frame` (frame_len() floats), wrapping at the end.
  void next(float* frame) {
    std::copy_n(signal_.begin() + static_cast<std::ptrdiff_t>(position_), frame_len_, frame);
    position_ = (position_ + frame_len_) % signal_.size();
  }

 private:
  size_t frame_len_;
  std::vector<float> signal_;
  size_t position_ = 0;
};

// Per-call counters, both inverted rates over the benchmark's CPU time (so that a pinned core
// shared with other work still reads true): "time_per_call", and "rtf", the real-time factor,
// time per call over the `call_seconds` of audio each call carries (below 1 keeps up with
// real time). The console prints both with a unit "s": rtf=0.25s is a factor of 0.25.
inline void set_realtime_counters(benchmark::State& state, double call_seconds) {
  const auto calls = static_cast<double>(state.iterations());
  const auto inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["time_per_call"] = benchmark::Counter(calls, inverted);
  state.counters["rtf"] = benchmark::Counter(calls * call_seconds, inverted);
}

// The configurations of the built-in-model benchmarks: every model with 10 ms frames at 48 kHz
// stereo and at 16 kHz mono, as arguments {model, rate, channels, frames per call}, model
// being the interface's number (1 PellinL, 2 CorvelS, 3 CorvelL).
inline void builtin_model_configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"model", "rate", "channels", "frames"});
  b->ArgsProduct({{3, 2, 1}, {48000}, {2}, {480}});
  b->ArgsProduct({{3, 2, 1}, {16000}, {1}, {160}});
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace bench_support
