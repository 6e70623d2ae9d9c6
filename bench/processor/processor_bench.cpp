// processor_process_interleaved per frame, with an identity model and with the built-in
// models, beside the built-in networks' own cost per hop (ModelRunner::process on the same
// containers, fed the spectra of the same audio). The host hop is 10 ms at any host rate, so a
// 10 ms frame runs exactly one network hop. The counter "rtf" is the real-time factor:
// processing time over the audio's duration (below 1 keeps up with real time).
// plugins_velora_ffi_bench times the same frames through the exported library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "model_runner/model_runner.h"
#include "plugins_velora/models/embedded_models.h"
#include "processor/model_fixtures.h"
#include "support/builtin_processor.h"
#include "support/realtime.h"
#include "support/wav_reader.h"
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

// The same network hop on inputs of very different levels, 48 kHz mono 10 ms frames: digital
// silence, white noise at -120 dBFS, full-scale white noise, and the speech-in-noise fixture.
// Quiet input drives recurrent states and filter taps towards subnormal numbers, which cost
// many times a normal operation unless flushed; the four times must stay close. Each input
// runs for three seconds untimed first, so that the states reach its regime.
enum class Input : int { Silence, Quiet, FullScale, Speech };

std::vector<float> input_signal(Input input) {
  constexpr std::size_t kLength = 3 * 48000;
  if (input == Input::Speech) return test_support::read_wav(VELORA_TEST_DATA_DIR "/noisy_speech/noisy.wav");
  std::vector<float> x(kLength, 0.0f);
  if (input == Input::Silence) return x;
  const float amplitude = input == Input::Quiet ? 1.7e-6f : 1.0f;  // -120 dBFS RMS, or full scale
  std::uint32_t state = 1;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = amplitude * (static_cast<float>(state >> 8) / float(1u << 23) - 1.0f);
  }
  return x;
}

void bm_input_level(benchmark::State& state) {
  constexpr std::uint32_t kRate = 48000, kFrames = 480;
  bench_support::BuiltinProcessor processor(static_cast<EnhancerModel>(state.range(0)), kRate, 1, kFrames);
  const std::vector<float> signal = input_signal(static_cast<Input>(state.range(1)));
  if (!processor.ok() || signal.size() < kFrames) {
    state.SkipWithError(processor.ok() ? "the speech fixture does not read" : "processor setup failed");
    return;
  }
  const std::size_t frames = signal.size() / kFrames;
  std::vector<float> frame(kFrames);
  std::size_t n = 0;
  ResultCode result = ResultCode_Success;
  auto next = [&] {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(n++ % frames * kFrames), kFrames, frame.begin());
    result |= processor.process(frame.data());
  };
  for (std::size_t i = 0; i < frames; ++i) next();
  for (auto _ : state) next();
  benchmark::DoNotOptimize(frame.data());
  if (result != ResultCode_Success) state.SkipWithError("a frame was refused");
  bench_support::set_realtime_counters(state, double(kFrames) / kRate);
}

BENCHMARK(bm_input_level)
    ->ArgNames({"model", "input"})
    ->ArgsProduct({{2, 3, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// Streams side by side: one enhancer per thread, every thread processing its own stream of
// 10 ms frames at 48 kHz mono. Counters (averaged over threads): us_per_hop, the wall time of a
// hop on one stream, and streams_per_core, how many real-time streams one core carries at that
// speed. Beside one thread the ratio shows what the streams cost each other: caches and the
// memory bandwidth that every stream's weight reads share.
void bm_streams(benchmark::State& state) {
  constexpr std::uint32_t kRate = 48000, kFrames = 480;
  bench_support::BuiltinProcessor processor(static_cast<EnhancerModel>(state.range(0)), kRate, 1, kFrames);
  if (!processor.ok()) {
    state.SkipWithError("processor setup failed");
    return;
  }
  bench_support::FrameSource source(kRate, 1, kFrames);
  std::vector<float> frame(source.frame_len());
  ResultCode result = ResultCode_Success;
  for (int i = 0; i < 20; ++i) {  // warm caches and states before the threads start together
    source.next(frame.data());
    result |= processor.process(frame.data());
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    source.next(frame.data());
    result |= processor.process(frame.data());
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  if (result != ResultCode_Success) state.SkipWithError("a frame was refused");
  const double us_per_hop = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["us_per_hop"] = benchmark::Counter(us_per_hop, benchmark::Counter::kAvgThreads);
  state.counters["streams_per_core"] = benchmark::Counter(1e4 / us_per_hop, benchmark::Counter::kAvgThreads);
}

void stream_counts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  b->ArgName("model")->Arg(2)->Arg(3)->Arg(1);
  for (int n : {1, 2, 4}) {
    if (n < cores) b->Threads(n);
  }
  b->Threads(cores)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(bm_streams)->Apply(stream_counts);

}  // namespace
