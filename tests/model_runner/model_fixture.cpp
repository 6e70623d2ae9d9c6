/*
 * Builds models for the runner tests without any file on disk: a spec becomes a network, the
 * network is written to container bytes, and those bytes are parsed back. Weights come from an
 * integer hash, so they are the same on every run.
 */
#include "model_fixture.h"

#include "morvex/error/error.h"

namespace model_fixture {

std::unique_ptr<LoadedModel> load_model(const model_writer::NetworkSpec& spec,
                                        std::span<const float> weights) {
  velxmodel::ModelNetwork network = model_writer::make_network(spec);
  if (!weights.empty()) model_writer::bind_weights(network, weights);
  auto model = std::make_unique<LoadedModel>();
  // The bytes are stored in the result before parsing because decoded tensors borrow their
  // elements from them; parsing a local buffer would leave dangling pointers.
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
  // The tensor index is mixed before the element index is folded in, so neighbouring tensors do
  // not share shifted sequences. The top 24 bits minus 2^23 lie in [-2^23, 2^23 - 1], which a
  // float holds exactly: 0 gives -1 and 2^23 gives 0.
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

model_writer::NetworkSpec small_spec() {
  model_writer::NetworkSpec spec;
  spec.name = "small-test";
  spec.state_arena_size = 4096;
  spec.stack_arena_size = 65536;
  spec.heap_arena_size = 65536;
  spec.sample_rate = 8000;
  spec.num_bins = 13;
  spec.latency_hops = 1;
  spec.network = velxmodel::NetworkKind::Network2;
  velxmodel::DeepFilterNetConfig& c = spec.config;
  c.fft_size = 24;
  c.hop_size = 12;
  c.erb_bands = 8;
  c.df_bins = 6;
  c.df_order = 3;
  c.df_lookahead = 1;
  c.conv_lookahead = 1;
  c.input_kernel = {3, 3};
  c.conv_kernel = {1, 3};
  c.conv_channels = 4;
  c.separable = true;
  c.upsample = velxmodel::UpsampleConv::PixelShuffle;
  c.gru_hidden = 8;
  c.encoder_gru_layers = 1;
  c.erb_decoder_gru_layers = 2;
  c.df_decoder_gru_layers = 2;
  c.linear_groups = 2;
  c.erb_mask_activation = velxmodel::Activation::Sigmoid;
  c.df_activation = velxmodel::Activation::Tanh;
  return spec;
}

std::unique_ptr<LoadedModel> load_with_plain_weights(const model_writer::NetworkSpec& spec) {
  // This network is built only to count its weight elements; load_model builds its own from the
  // same spec.
  const velxmodel::ModelNetwork layout = model_writer::make_network(spec);
  const auto weights = model_fixture::plain_weights(model_writer::weight_count(layout));
  return load_model(spec, weights);
}

}  // namespace model_fixture
