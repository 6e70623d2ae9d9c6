// Memory of many processors beside one shared model: resident memory of 100 processors at
// 48 kHz stereo with 10 ms frames, each after its first frame (arenas and recurrent state in
// use), measured as the growth of the process's resident set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <variant>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "plugins_velora/models/embedded_models.h"
#include "velx_sdk/processor/processor.h"

namespace {

// Resident set size in bytes, or -1 where it cannot be read.
double resident_bytes() {
#if defined(__linux__)
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long total = 0, resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &total, &resident);
  std::fclose(f);
  return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) : -1;
#else
  return -1;
#endif
}

void BM_ResidentMemoryPerProcessor(benchmark::State& state) {
  using plugins_velora::EnhancerModel;
  const auto model = static_cast<EnhancerModel>(state.range(0));
  constexpr int kProcessors = 100;
  const velx_sdk::LoadedModel& loaded = plugins_velora::embedded_model(model);
  std::vector<float> frame(480 * 2, 0.01f);
  for (auto _ : state) {
    const double before = resident_bytes();
    if (before < 0) {
      state.SkipWithError("resident memory cannot be read here");
      return;
    }
    std::vector<velx_sdk::Processor> processors;
    std::vector<velx_sdk::VadContext> vads;
    processors.reserve(kProcessors);
    vads.reserve(kProcessors);
    for (int i = 0; i < kProcessors; ++i) {
      processors.push_back(std::get<velx_sdk::Processor>(velx_sdk::Processor::create(loaded)));
      (void)processors.back().initialize({48000, 2, 480, false});
      vads.push_back(processors.back().vad_context());
      (void)processors.back().process_interleaved(frame);
    }
    const double after = resident_bytes();
    state.counters["bytes_per_processor"] = (after - before) / kProcessors;
    state.counters["processors"] = kProcessors;
  }
}
BENCHMARK(BM_ResidentMemoryPerProcessor)
    ->ArgName("model")
    ->Arg(static_cast<int>(plugins_velora::EnhancerModel::CorvelL))
    ->Arg(static_cast<int>(plugins_velora::EnhancerModel::CorvelS))
    ->Arg(static_cast<int>(plugins_velora::EnhancerModel::PellinL))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
