// What the exported boundary costs per call: one frame's trip through the exports as a
// foreign caller makes it (argument buffer from buffer_from_bytes, clone, the call), on the
// boundary built around the stand-in core, whose own work is one pass over the samples. The
// time is therefore an upper bound on what the layer adds to the core's processing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

// Times `call(library, handle clone, argument buffer, status)` on an enhancer of `channels`
// channels of 480 frames (10 ms at 48 kHz); `argument` is copied into a new library buffer
// for every call, as a caller must.
template <class Call>
void time_calls(benchmark::State& state, uint16_t channels, const std::vector<uint8_t>& argument, Call call) {
  const FfiLibrary& lib = standin_library();
  Settings settings;
  settings.num_channels = channels;
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  for (auto _ : state) call(lib, lib.clone(handle), lib.buffer(argument), status);
  if (status.code != kSuccess) state.SkipWithError("the call failed");
  lib.free(handle, &status);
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

}  // namespace
}  // namespace ffi_test
