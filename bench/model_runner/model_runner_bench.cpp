// Time per hop of ModelRunner::process for the three built-in layouts, with the weight bytes a
// hop reads and the bandwidth that implies, beside a plain sequential read of as many bytes.
// The large layouts read 36.7 MB of weights per hop, more than the caches hold, so their floor
// is the memory bandwidth that the plain read measures.

#include <benchmark/benchmark.h>

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "model_runner/model_runner.h"
#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "velxmodel/deserialization/model_container.h"

namespace {

using model_writer::BuiltinModel;

constexpr double kHopSeconds = 0.010;

struct Loaded {
  model_writer::AlignedBuffer bytes;
  std::unique_ptr<velxmodel::ModelContainer> container;
  uint64_t weight_bytes = 0;
};

// Small signed weights with positive batch-norm variances would need per-tensor rules; the
// timing does not depend on the values as long as they stay finite and away from denormals.
std::unique_ptr<Loaded> load(BuiltinModel model) {
  const model_writer::NetworkSpec spec = model_writer::builtin_spec(model);
  velxmodel::ModelNetwork network = model_writer::make_network(spec);
  const uint64_t count = model_writer::weight_count(network);
  std::vector<float> weights(count);
  for (uint64_t i = 0; i < count; ++i) weights[i] = 0.01f + 0.001f * static_cast<float>(i % 13);
  model_writer::bind_weights(network, weights);
  auto loaded = std::make_unique<Loaded>();
  loaded->bytes = model_writer::write_container(spec.name, network);
  auto parsed = velxmodel::ModelContainer::parse(loaded->bytes.data(), loaded->bytes.size());
  if (!parsed.ok()) return nullptr;
  loaded->container = std::make_unique<velxmodel::ModelContainer>(std::move(parsed.value()));
  loaded->weight_bytes = count * sizeof(float);
  return loaded;
}

void set_counters(benchmark::State& state, uint64_t bytes_per_iteration) {
  const auto hops = static_cast<double>(state.iterations());
  state.counters["weight_MB"] = static_cast<double>(bytes_per_iteration) / 1e6;
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) * hops,
                                              benchmark::Counter::kIsRate);
  // Inverted rates: seconds per hop x 1000, and seconds per hop / 10 ms.
  const auto inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["ms/hop"] = benchmark::Counter(hops / 1e3, inverted);
  state.counters["rtf"] = benchmark::Counter(hops * kHopSeconds, inverted);
}

void BM_Process(benchmark::State& state, BuiltinModel model) {
  const auto loaded = load(model);
  if (!loaded) {
    state.SkipWithError("container does not parse");
    return;
  }
  model_runner::ModelRunner runner(*loaded->container);
  const uint32_t bins = runner.num_bins();
  std::vector<std::complex<float>> frame(bins);
  uint64_t n = 0;
  for (auto _ : state) {
    // A fresh spectrum each hop, as from the STFT; its cost is a few hundred stores.
    for (uint32_t k = 0; k < bins; ++k) frame[k] = {0.01f * static_cast<float>((k + n) % 7), 0.02f};
    runner.process(frame.data(), bins);
    benchmark::DoNotOptimize(frame.data());
    ++n;
  }
  set_counters(state, loaded->weight_bytes);
}

// The bandwidth floor: a sequential sum over as many bytes as the weights of the model. With 32
// independent partial sums the adds stay off the critical path even in 4-wide vectors, so the
// loop waits on the memory system, not on add latency (8 partial sums measured about half of
// what the caches deliver for the small layout).
void BM_PlainRead(benchmark::State& state, BuiltinModel model) {
  const auto spec = model_writer::builtin_spec(model);
  const uint64_t count = model_writer::weight_count(model_writer::make_network(spec));
  std::vector<float> data(count, 1.0f);
  for (auto _ : state) {
    std::array<float, 32> sums{};
    const float* p = data.data();
    uint64_t i = 0;
    for (; i + sums.size() <= count; i += sums.size()) {
      for (size_t a = 0; a < sums.size(); ++a) sums[a] += p[i + a];
    }
    for (; i < count; ++i) sums[0] += p[i];
    float s = 0;
    for (float v : sums) s += v;
    benchmark::DoNotOptimize(s);
  }
  set_counters(state, count * sizeof(float));
}

BENCHMARK_CAPTURE(BM_Process, pellin_l_16khz, BuiltinModel::PellinL16khz)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, corvel_l_48khz, BuiltinModel::CorvelL48khz)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, corvel_s_48khz, BuiltinModel::CorvelS48khz)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainRead, pellin_l_16khz, BuiltinModel::PellinL16khz)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainRead, corvel_l_48khz, BuiltinModel::CorvelL48khz)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainRead, corvel_s_48khz, BuiltinModel::CorvelS48khz)
    ->Unit(benchmark::kMillisecond);

}  // namespace
