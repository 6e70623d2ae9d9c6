// What the exported boundary costs per call: one frame's trip through the exports as a
// foreign caller makes it (argument buffer from buffer_from_bytes, clone, the call).
// - On the boundary built around the stand-in core, whose own work is one pass over the
//   samples, the time is an upper bound on what the layer adds to the core's processing.
// - On the shipped library with each built-in model, the time is the end-to-end cost a host
//   pays; processor_bench times the same frames through the core's C-style calls.
// - Paired call by call with the core calls of a processor linked into this program, the
//   difference is what the layer adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi_library.h"
#include "support/builtin_processor.h"
#include "support/realtime.h"

namespace ffi_test {
namespace {

// Times `call(library, handle clone, argument buffer, status)` on an enhancer made from
// `settings`, after `before_call()` before each one; `argument` is copied into a new library
// buffer for every call, as a caller must.
template <class BeforeCall, class Call>
void time_calls(benchmark::State& state, const FfiLibrary& lib, const Settings& settings,
                const std::vector<uint8_t>& argument, BeforeCall before_call, Call call) {
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  if (handle == 0) {
    const std::string message = take_message(lib, status);
    state.SkipWithError(message.c_str());
    return;
  }
  for (auto _ : state) {
    before_call();
    call(lib, lib.clone(handle), lib.buffer(argument), status);
  }
  if (status.code != kSuccess) {
    const std::string message = take_message(lib, status);
    state.SkipWithError(message.c_str());
  }
  lib.free(handle, &status);
}

// The same on the stand-in boundary, with `channels` channels of 480 frames (10 ms at 48 kHz).
template <class Call>
void time_calls(benchmark::State& state, uint16_t channels, const std::vector<uint8_t>& argument, Call call) {
  Settings settings;
  settings.num_channels = channels;
  time_calls(state, standin_library(), settings, argument, [] {}, call);
}

void BM_ProcessInterleaved(benchmark::State& state) {
  const auto channels = static_cast<uint16_t>(state.range(0));
  std::vector<float> frame(480u * channels, 0.0f);
  time_calls(state, channels, Wire{}.audio(frame.data(), frame.size()).bytes,
             [](const FfiLibrary& lib, uint64_t handle, ByteBuffer argument, CallStatus& status) {
               lib.process(handle, argument, &status);
             });
}
BENCHMARK(BM_ProcessInterleaved)->Arg(1)->Arg(2);

void BM_ProcessWithVad(benchmark::State& state) {
  std::vector<float> frame(960, 0.0f);
  time_calls(state, 2, Wire{}.audio(frame.data(), frame.size()).bytes,
             [](const FfiLibrary& lib, uint64_t handle, ByteBuffer argument, CallStatus& status) {
               benchmark::DoNotOptimize(lib.process_with_vad(handle, argument, &status));
             });
}
BENCHMARK(BM_ProcessWithVad);

void BM_ProcessPlanar(benchmark::State& state) {
  std::vector<float> left(480, 0.0f), right(480, 0.0f);
  time_calls(state, 2, Wire{}.i32(2).audio(left.data(), 480).audio(right.data(), 480).bytes,
             [](const FfiLibrary& lib, uint64_t handle, ByteBuffer argument, CallStatus& status) {
               lib.process_planar(handle, argument, &status);
             });
}
BENCHMARK(BM_ProcessPlanar);

// A refused frame: the error is lowered into a new buffer, which the caller frees.
void BM_ProcessRefused(benchmark::State& state) {
  std::vector<float> frame(958, 0.0f);
  time_calls(state, 2, Wire{}.audio(frame.data(), frame.size()).bytes,
             [](const FfiLibrary& lib, uint64_t handle, ByteBuffer argument, CallStatus& status) {
               lib.process(handle, argument, &status);
               lib.buffer_free(status.error_buf, &status);
               status = fresh_status();
             });
}
BENCHMARK(BM_ProcessRefused);

// The shipped library: `process` of one frame with a built-in model, the frame refilled from
// a test signal before each call. Arguments: see builtin_model_configurations.
void BM_ProductProcess(benchmark::State& state) {
  Settings settings;
  settings.model = static_cast<int32_t>(state.range(0));
  settings.sample_rate = static_cast<uint32_t>(state.range(1));
  settings.num_channels = static_cast<uint16_t>(state.range(2));
  settings.samples_per_channel = static_cast<uint32_t>(state.range(3));
  bench_support::FrameSource source(settings.sample_rate, settings.num_channels, settings.samples_per_channel);
  std::vector<float> frame(source.frame_len());
  time_calls(state, product_library(), settings, Wire{}.audio(frame.data(), frame.size()).bytes,
             [&] { source.next(frame.data()); },
             [](const FfiLibrary& lib, uint64_t handle, ByteBuffer argument, CallStatus& status) {
               lib.process(handle, argument, &status);
             });
  bench_support::set_realtime_counters(state, double(settings.samples_per_channel) / settings.sample_rate);
}
BENCHMARK(BM_ProductProcess)->Apply(bench_support::builtin_model_configurations);

// What the layer adds per call: each iteration makes one export call on an Enhancer of the
// shipped library and one core call on a processor of the same configuration linked into this
// program (CorvelS, one frame per call), on the same frame, and times each. With one frame per
// call a network hop runs in one call of 10 ms worth, and the medians of the per-call times
// leave those calls out: a per-call difference of the 10 ms configurations themselves would
// be lost in the hop's variation, which differs between the two copies of the weights by far
// more than the layer's cost. With "cold" set, a read of kEvictBytes before each call first
// evicts the caches, as a network hop does between a host's calls (the benchmark's own time
// then counts the reads too). Arguments: host rate, channels, cold. Counters: export_us,
// core_us (medians per call), added_us, their difference.
constexpr size_t kEvictBytes = size_t{64} << 20;

void BM_ExportOverCore(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const FfiLibrary& lib = product_library();
  Settings settings;
  settings.model = static_cast<int32_t>(plugins_velora::EnhancerModel::CorvelS);
  settings.sample_rate = static_cast<uint32_t>(state.range(0));
  settings.num_channels = static_cast<uint16_t>(state.range(1));
  settings.samples_per_channel = 1;
  const bool cold = state.range(2) != 0;
  bench_support::BuiltinProcessor core(plugins_velora::EnhancerModel::CorvelS, settings.sample_rate,
                                       settings.num_channels, settings.samples_per_channel);
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  if (handle == 0 || !core.ok()) {
    const std::string message = take_message(lib, status);
    state.SkipWithError(message.empty() ? "processor setup failed" : message.c_str());
    if (handle != 0) lib.free(handle, &status);
    return;
  }
  bench_support::FrameSource source(settings.sample_rate, settings.num_channels, settings.samples_per_channel);
  std::vector<float> export_frame(source.frame_len());
  std::vector<float> core_frame(source.frame_len());
  const std::vector<uint8_t> argument = Wire{}.audio(export_frame.data(), export_frame.size()).bytes;
  std::vector<uint64_t> evict(cold ? kEvictBytes / sizeof(uint64_t) : 0, 1);
  auto evict_caches = [&] {
    uint64_t sum = 0;
    for (uint64_t word : evict) sum += word;
    benchmark::DoNotOptimize(sum);
  };
  std::vector<double> export_us, core_us;
  export_us.reserve(static_cast<size_t>(state.max_iterations));
  core_us.reserve(static_cast<size_t>(state.max_iterations));
  auto micros_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  ResultCode core_result = ResultCode_Success;
  for (auto _ : state) {
    source.next(export_frame.data());
    std::copy(export_frame.begin(), export_frame.end(), core_frame.begin());
    evict_caches();
    Clock::time_point start = Clock::now();
    lib.process(lib.clone(handle), lib.buffer(argument), &status);
    export_us.push_back(micros_since(start));
    evict_caches();
    start = Clock::now();
    core_result |= core.process(core_frame.data());
    core_us.push_back(micros_since(start));
  }
  if (status.code != kSuccess || core_result != ResultCode_Success) state.SkipWithError("a frame was refused");
  lib.free(handle, &status);
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  const double export_median = median(export_us);
  const double core_median = median(core_us);
  state.counters["export_us"] = export_median;
  state.counters["core_us"] = core_median;
  state.counters["added_us"] = export_median - core_median;
}
// Cold iterations pay for two reads of kEvictBytes each: a fixed count keeps the run short.
BENCHMARK(BM_ExportOverCore)
    ->ArgNames({"rate", "channels", "cold"})
    ->ArgsProduct({{48000}, {2}, {0, 1}})
    ->ArgsProduct({{16000}, {1}, {0, 1}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ffi_test
