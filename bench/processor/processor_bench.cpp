// processor_process_interleaved per 10 ms frame. The counter "rtf" is the real-time factor:
// processing time over the audio's duration (below 1 keeps up with real time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "processor/model_fixtures.h"

namespace {

void bm_identity_frame(benchmark::State& state) {
  const auto sample_rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const std::uint64_t frames = sample_rate / 100;
  ModelHandle* model = processor_test::create_model(processor_test::identity_container(
      "identity-bench", 48000, 481));
  EnhancementProcessor* processor = nullptr;
  if (model == nullptr || processor_create(&processor, model) != ResultCode_Success ||
      processor_initialize(processor, sample_rate, channels, frames, false) != ResultCode_Success) {
    state.SkipWithError("processor setup failed");
    return;
  }
  std::vector<float> audio(frames * channels);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 97) * 1e-3f;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        processor_process_interleaved(processor, audio.data(), channels, frames));
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  processor_destroy(processor);
  state.counters["rtf"] = elapsed.count() / (static_cast<double>(state.iterations()) * 0.01);
}

BENCHMARK(bm_identity_frame)->Args({16000, 1})->Args({48000, 2})->Unit(benchmark::kMicrosecond);

}  // namespace
