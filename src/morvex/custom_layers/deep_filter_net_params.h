#pragma once

// The network's settings and its weights, one parameter record per layer: plain data that the
// model reader fills and the network is built from. Every tensor of a parsed container is a
// Borrowed view into the container's weight region.

#include <array>
#include <cstdint>

#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

enum class UpsampleConv : uint32_t { PixelShuffle = 0, Transposed = 1 };

// A kernel size: [0] time, [1] frequency.
using KernelSize = std::array<uint64_t, 2>;

struct DeepFilterNetConfig {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t df_order = 0;
  uint64_t df_lookahead = 0;
  uint64_t conv_lookahead = 0;
  KernelSize input_kernel{};
  KernelSize conv_kernel{};
  uint64_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  uint64_t gru_hidden = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_decoder_gru_layers = 0;
  uint64_t df_decoder_gru_layers = 0;
  uint64_t linear_groups = 0;
  Activation erb_mask_activation = Activation::ReLU;
  Activation df_activation = Activation::ReLU;

  bool operator==(const DeepFilterNetConfig&) const = default;
};

struct EncoderParams {
  Conv2dNormActParams erb_stage0;
  Conv2dNormActParams erb_stage1;
  Conv2dNormActParams erb_stage2;
  Conv2dNormActParams erb_stage3;
  Conv2dNormActParams df_stage0;
  Conv2dNormActParams df_stage1;
  GroupedLinearParams df_embedding;
  SqueezedGruParams embedding_gru;
};

struct ErbDecoderParams {
  SqueezedGruParams erb_gru;
  Conv2dNormActParams erb_skip3;
  Conv2dNormActParams erb_merge3;
  Conv2dNormActParams erb_skip2;
  Conv2dNormActPixelShuffleParams erb_upsample2;
  Conv2dNormActParams erb_skip1;
  Conv2dNormActPixelShuffleParams erb_upsample1;
  Conv2dNormActParams erb_skip0;
  Conv2dNormActParams erb_mask_conv;
};

struct DfDecoderParams {
  SqueezedGruParams coef_gru;
  Conv2dNormActParams df_skip_conv;
  GroupedLinearParams coef_linear;
};

// The network body of the Network1 and Network2 variants.
struct DeepFilterNetParams {
  DeepFilterNetConfig config;
  Tensor erb_filterbank;  // [num_bins, erb_bands]
  EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  Tensor inverse_erb;  // [erb_bands, num_bins]
};

}  // namespace morvex
