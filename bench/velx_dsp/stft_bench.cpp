// One hop through Stft::forward and Stft::inverse, the per-hop transform cost of a stream.
// `budget_pct` is the time per hop as a percentage of the 10 ms the hop lasts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "velx_dsp/stft/stft.h"

namespace {

void BM_StftHop(benchmark::State& state) {
  const auto host_rate = static_cast<std::uint32_t>(state.range(0));
  const auto model_rate = static_cast<std::uint32_t>(state.range(1));
  const auto model_bins = static_cast<std::uint64_t>(state.range(2));
  velx_dsp::Stft stft(host_rate, model_rate, model_bins);
  std::vector<float> hop(stft.hop_len());
  for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  std::vector<std::complex<float>> spectrum(model_bins);
  for (auto _ : state) {
    stft.forward(hop, spectrum);
    stft.inverse(spectrum, hop);
    benchmark::DoNotOptimize(hop.data());
  }
  const double hop_seconds = static_cast<double>(stft.hop_len()) / host_rate;
  // An inverted rate of hop_seconds / 100 per iteration reads as time per hop ÷ hop × 100
  // (the report prints it with a seconds suffix).
  state.counters["budget_pct"] = benchmark::Counter(
      hop_seconds / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["fft_len"] = static_cast<double>(stft.fft_len());
}

BENCHMARK(BM_StftHop)
    ->ArgNames({"host", "model", "bins"})
    ->Args({16000, 16000, 161})
    ->Args({44100, 48000, 481})
    ->Args({48000, 48000, 481})
    // 191300 Hz gives a prime hop (1913), served by the chirp-z form: the slowest case.
    ->Args({191300, 48000, 481});

}  // namespace
