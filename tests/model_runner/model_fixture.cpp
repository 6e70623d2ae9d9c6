#include "model_fixture.h"

#include "morvex/error/error.h"

namespace model_fixture {

std::unique_ptr<LoadedModel> load_model(const model_writer::NetworkSpec& spec,
                                        std::span<const float> weights) {
  velxmodel::ModelNetwork network = model_writer::make_network(spec);
  if (!weights.empty()) model_writer::bind_weights(network, weights);
  auto model = std::make_unique<LoadedModel>();
  model->bytes = model_writer::write_container(spec.name, network);
  auto parsed = velxmodel::ModelContainer::parse(model->bytes.data(), model->bytes.size());
  morvex::check(parsed.ok(), "test container does not parse");
  model->container = std::make_unique<velxmodel::ModelContainer>(std::move(parsed.value()));
  return model;
}

namespace {
uint32_t fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}
}  // namespace

float unit_hash(uint32_t t, uint32_t i) {
  const uint32_t h = fmix(fmix(t + 0x9E3779B9u) ^ i);
  return static_cast<float>(static_cast<int32_t>(h >> 8) - (1 << 23)) * 0x1p-23f;
}

std::vector<float> plain_weights(uint64_t count) {
  std::vector<float> w(count);
  for (uint64_t i = 0; i < count; ++i) {
    w[i] = 0.02f * (1.0f + unit_hash(0, static_cast<uint32_t>(i)));
  }
  return w;
}

}  // namespace model_fixture
