// Cost of loading a model: a full ModelContainer::parse of a built-in-size container, and the
// CRC-32 alone over the same bytes.

#include <benchmark/benchmark.h>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "velxmodel/deserialization/crc32.h"
#include "velxmodel/deserialization/model_container.h"

namespace {

// Builds the container for index `model` (0 to 2, not checked) on first use and keeps it in a
// static array, where size 0 marks an entry not yet built. Both benchmarks fetch it before their
// loop, so building is never timed.
const model_writer::AlignedBuffer& container(int model) {
  static model_writer::AlignedBuffer built[3];
  auto& b = built[model];
  if (b.size() == 0) {
    const auto spec = model_writer::builtin_spec(model_writer::kBuiltinModels[model]);
    b = model_writer::write_container(spec.name, model_writer::make_network(spec));
  }
  return b;
}

void BM_ParseContainer(benchmark::State& state) {
  const auto& b = container(int(state.range(0)));
  for (auto _ : state) {
    auto parsed = velxmodel::ModelContainer::parse(b.data(), b.size());
    if (!parsed.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
  state.SetLabel(
      std::string(model_writer::builtin_id(model_writer::kBuiltinModels[state.range(0)])));
}
// The arguments are positions in kBuiltinModels, counted from 0, not EnhancerModel numbers.
BENCHMARK(BM_ParseContainer)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// Hashes the same buffer as BM_ParseContainer/0, so the two times can be compared directly.
void BM_Crc32(benchmark::State& state) {
  const auto& b = container(0);
  for (auto _ : state) benchmark::DoNotOptimize(velxmodel::crc32(b.data(), b.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

}  // namespace
