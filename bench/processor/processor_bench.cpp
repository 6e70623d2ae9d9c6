// processor_process_interleaved per frame, with an identity model and with the built-in
// models, beside the built-in networks' own cost per hop (ModelRunner::process on the same
// containers, fed the spectra of the same audio). The host hop is 10 ms at any host rate, so a
// 10 ms frame runs exactly one network hop. The counter "rtf" is the real-time factor:
// processing time over the audio's duration (below 1 keeps up with real time).
// plugins_velora_ffi_bench times the same frames through the exported library.
#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "model_runner/model_runner.h"
#include "plugins_velora/models/embedded_models.h"
#include "processor/model_fixtures.h"
#include "support/builtin_processor.h"
#include "support/realtime.h"
#include "velx_dsp/stft/stft.h"
#include "velxmodel/deserialization/model_container.h"

namespace {

using plugins_velora::EnhancerModel;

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

// A built-in model through the core calls as the SDK makes them for an Enhancer (see
// BuiltinProcessor), each frame refilled from a test signal before its call. Arguments: see
// builtin_model_configurations.
void bm_builtin_model_frame(benchmark::State& state) {
  const auto sample_rate = static_cast<std::uint32_t>(state.range(1));
  const auto channels = static_cast<std::uint16_t>(state.range(2));
  const auto frames = static_cast<std::uint32_t>(state.range(3));
  bench_support::BuiltinProcessor processor(static_cast<EnhancerModel>(state.range(0)), sample_rate, channels,
                                            frames);
  if (!processor.ok()) {
    state.SkipWithError("processor setup failed");
    return;
  }
  bench_support::FrameSource source(sample_rate, channels, frames);
  std::vector<float> frame(source.frame_len());
  ResultCode result = ResultCode_Success;
  for (auto _ : state) {
    source.next(frame.data());
    result |= processor.process(frame.data());
  }
  benchmark::DoNotOptimize(frame.data());
  if (result != ResultCode_Success) state.SkipWithError("a frame was refused");
  bench_support::set_realtime_counters(state, double(frames) / sample_rate);
}

BENCHMARK(bm_builtin_model_frame)->Apply(bench_support::builtin_model_configurations);

// The network alone: ModelRunner::process on the built-in container, once per 10 ms hop, fed
// the model-rate spectra of the test signal (one second of them, cycled), so that its
// "rtf" is the floor of the processor's at any host rate.
void bm_builtin_network_hop(benchmark::State& state) {
  const auto model = static_cast<EnhancerModel>(state.range(0));
  const std::span<const std::uint8_t> bytes = plugins_velora::embedded_container(model);
  auto parsed = velxmodel::ModelContainer::parse(bytes.data(), bytes.size());
  if (!parsed.ok()) {
    state.SkipWithError("the container does not parse");
    return;
  }
  const velxmodel::ModelContainer container = std::move(parsed.value());
  model_runner::ModelRunner runner(container);
  const std::uint32_t rate = runner.sample_rate();
  const std::uint32_t bins = runner.num_bins();
  velx_dsp::Stft stft(rate, rate, bins);
  bench_support::FrameSource source(rate, 1, static_cast<std::uint32_t>(stft.hop_len()));
  std::vector<float> hop(source.frame_len());
  std::vector<std::vector<std::complex<float>>> spectra(100, std::vector<std::complex<float>>(bins));
  for (auto& spectrum : spectra) {
    source.next(hop.data());
    stft.forward(hop, spectrum);
  }
  std::vector<std::complex<float>> frame(bins);
  std::size_t n = 0;
  for (auto _ : state) {
    frame = spectra[n++ % spectra.size()];
    runner.process(frame.data(), bins);
    benchmark::DoNotOptimize(frame.data());
  }
  bench_support::set_realtime_counters(state, double(stft.hop_len()) / rate);
}

BENCHMARK(bm_builtin_network_hop)->ArgName("model")->Arg(3)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
