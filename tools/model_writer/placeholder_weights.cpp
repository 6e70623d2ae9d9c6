#include "model_writer/placeholder_weights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model_writer/network_description.h"
#include "morvex/error/error.h"
#include "velxmodel/deserialization/record_fields.h"

namespace model_writer {

using namespace velxmodel;

namespace {

// A value in [-1, 1) from the tensor's index t in definition order and the element index i:
// a 32-bit integer hash, so the weights do not depend on the order they are generated in.
uint32_t fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

float unit(uint32_t t, uint32_t i) {
  const uint32_t h = fmix(fmix(t + 0x9E3779B9u) ^ i);
  return float(int32_t(h >> 8) - (1 << 23)) * 0x1p-23f;
}

std::span<float> values(Tensor& t) { return {t.data, t.len}; }

void fill(Tensor& t, float value) { std::ranges::fill(values(t), value); }

// A near-identity normalisation: scale about 1, small shift and running mean, variance about 1.
void near_identity(BatchNorm2dParams& bn, uint32_t seed) {
  Tensor* parts[] = {&bn.weight, &bn.bias, &bn.running_mean, &bn.running_var};
  const float offset[] = {1.0f, 0.0f, 0.0f, 1.0f};
  const float scale[] = {0.125f, 0.03125f, 0.03125f, 0.125f};
  for (int p = 0; p < 4; ++p) {
    auto v = values(*parts[p]);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = offset[p] + scale[p] * unit(seed + p, i);
  }
}

// ERB-scale band edges over `bins` bins from 0 Hz to the Nyquist rate of `sample_rate`: band e
// covers bins [edges[e], edges[e + 1]), at least two bins wide while bins remain.
std::vector<uint64_t> erb_band_edges(uint32_t sample_rate, uint64_t bins, uint64_t bands) {
  // ERB-rate scale: erb(f) = 9.265 ln(1 + f / (24.7 x 9.265)).
  const double q = 24.7 * 9.265;
  const double nyquist = sample_rate / 2.0;
  const double top = 9.265 * std::log1p(nyquist / q);
  std::vector<uint64_t> edges{0};
  for (uint64_t e = 1; e < bands; ++e) {
    const double hz = q * std::expm1(top * double(e) / double(bands) / 9.265);
    const auto ideal = uint64_t(std::lround(hz / nyquist * double(bins - 1)));
    const uint64_t lowest = edges.back() + 2;
    const uint64_t highest = bins - 2 * (bands - e);  // leave two bins for each band above
    edges.push_back(std::clamp(ideal, std::min(lowest, highest), highest));
  }
  edges.push_back(bins);
  return edges;
}

}  // namespace

void bind_placeholder_weights(ModelNetwork& network, std::span<float> weights) {
  morvex::check(network.body != nullptr, "placeholder weights need a network model");
  bind_weights(network, weights);
  DeepFilterNetParams& body = *network.body;
  const DeepFilterNetConfig& c = body.config;
  const uint64_t bins = network.num_bins, bands = c.erb_bands;
  morvex::check(bins >= 2 * bands, "placeholder weights need at least two bins per ERB band");

  // Small pseudo-random values everywhere: weights (rank 2) within +-1/32, biases within +-1/64.
  uint32_t index = 0;
  for_each_tensor(network, [&](Tensor& t) {
    const float scale = t.ndim >= 2 ? 0.03125f : 0.015625f;
    auto v = values(t);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = scale * unit(index, i);
    ++index;
  });

  // Filterbanks: the features are the mean power of each ERB band, and every bin belongs to
  // exactly one band with inverse weight 1, so a mask of ones gives every bin a gain of exactly 1.
  fill(body.erb_filterbank, 0.0f);
  fill(body.inverse_erb, 0.0f);
  const auto edges = erb_band_edges(network.sample_rate, bins, bands);
  for (uint64_t e = 0; e < bands; ++e) {
    const float mean = 1.0f / float(edges[e + 1] - edges[e]);
    for (uint64_t k = edges[e]; k < edges[e + 1]; ++k) {
      body.erb_filterbank.data[k * bands + e] = mean;
      body.inverse_erb.data[e * bins + k] = 1.0f;
    }
  }

  auto& enc = body.encoder;
  auto& erb = body.erb_decoder;
  auto& df = body.df_decoder;
  uint32_t seed = 0x5EED0000u;
  for (Conv2dNormActParams* block :
       {&enc.erb_stage0, &enc.erb_stage1, &enc.erb_stage2, &enc.erb_stage3, &enc.df_stage0,
        &enc.df_stage1, &erb.erb_skip3, &erb.erb_merge3, &erb.erb_skip2, &erb.erb_skip1,
        &erb.erb_skip0, &erb.erb_mask_conv, &df.df_skip_conv}) {
    if (block->batch_norm) near_identity(*block->batch_norm, seed += 4);
  }
  near_identity(erb.erb_upsample2.batch_norm, seed += 4);
  near_identity(erb.erb_upsample1.batch_norm, seed += 4);

  // ERB mask: a shift of 24 before the sigmoid, against an input scaled down to 1/64, saturates
  // it to exactly 1.0f (1 / (1 + e^-24) rounds to 1 in f32) for any plausible input.
  morvex::check(erb.erb_mask_conv.batch_norm.has_value(), "erb_mask_conv has no batch norm");
  BatchNorm2dParams& mask_bn = *erb.erb_mask_conv.batch_norm;
  fill(mask_bn.weight, 0.015625f);
  fill(mask_bn.bias, 24.0f);
  fill(mask_bn.running_mean, 0.0f);
  fill(mask_bn.running_var, 1.0f);

  // Deep filter: the taps are tanh(coef_linear) + ReLU(df_skip_conv). coef_linear gives exactly
  // 0; the skip's normalisation gives the real part of the target tap (the window column
  // df_order - df_lookahead - 1, coefficient 2 x tap) exactly 1 through a zero scale and a
  // shift of 1, and pushes every other coefficient below zero, where the ReLU makes it 0.
  for (auto& slot : df.coef_linear.linears) {
    if (!slot) continue;
    fill(slot->weight, 0.0f);
    if (slot->bias) fill(*slot->bias, 0.0f);
  }
  morvex::check(df.df_skip_conv.batch_norm.has_value(), "df_skip_conv has no batch norm");
  morvex::check(c.df_order > c.df_lookahead, "df_order must exceed df_lookahead");
  BatchNorm2dParams& skip_bn = *df.df_skip_conv.batch_norm;
  const uint64_t target = 2 * (c.df_order - c.df_lookahead - 1);
  for (uint64_t j = 0; j < skip_bn.weight.len; ++j) {
    const bool is_target = j == target;
    skip_bn.weight.data[j] = is_target ? 0.0f : 0.015625f * unit(seed + 1, uint32_t(j));
    skip_bn.bias.data[j] = is_target ? 1.0f : -1.0f;
    skip_bn.running_mean.data[j] = 0.0f;
    skip_bn.running_var.data[j] = 1.0f;
  }
}

}  // namespace model_writer
