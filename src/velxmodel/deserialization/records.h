#pragma once

// The decoded model definition: the network record, its configuration and the per-layer
// parameter records. Plain data: the readers live in model_network.h, the field order of every
// record in record_fields.h. Every tensor of a parsed container is a Borrowed view into the
// container's weight region.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "morvex/tensor/tensor.h"
#include "velxmodel/deserialization/decode_error.h"

namespace velxmodel {

class DefinitionReader;
struct TensorRegion;

using morvex::Tensor;

enum class Activation : uint32_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };

enum class UpsampleConv : uint32_t { PixelShuffle = 0, Transposed = 1 };

enum class NetworkKind : uint32_t { Identity = 0, Network1 = 1, Network2 = 2 };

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

inline constexpr size_t MAX_LINEAR_GROUPS = 8;
inline constexpr size_t MAX_GRU_LAYERS = 2;

struct Conv2dParams {
  Tensor weight;               // [out channels, (in channels / groups) x kt x kf]
  std::optional<Tensor> bias;  // [out channels]
};

struct BatchNorm2dParams {
  Tensor weight;        // [channels]
  Tensor bias;          // [channels]
  Tensor running_mean;  // [channels]
  Tensor running_var;   // [channels]
};

struct LinearParams {
  Tensor weight;               // [input features, output features]
  std::optional<Tensor> bias;  // [output features]
};

struct GroupedLinearParams {
  uint64_t groups = 0;  // as stored; the layer takes its group count from the configuration
  std::array<std::optional<LinearParams>, MAX_LINEAR_GROUPS> linears;
};

struct GruLayerParams {
  Tensor weight_ih;               // [input size, 3 x hidden]
  Tensor weight_hh;               // [hidden, 3 x hidden]
  std::optional<Tensor> bias_ih;  // [3 x hidden]
  std::optional<Tensor> bias_hh;  // [3 x hidden]
};

struct GruParams {
  uint64_t num_layers = 0;  // as stored; the layer count comes from the configuration
  std::array<std::optional<GruLayerParams>, MAX_GRU_LAYERS> layers;
};

struct SqueezedGruParams {
  GroupedLinearParams linear_in;
  GruParams gru;
  std::optional<GroupedLinearParams> linear_out;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> batch_norm;
};

struct Conv2dNormActPixelShuffleParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  BatchNorm2dParams batch_norm;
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

  // Reads the body; on failure returns null and leaves the error in `reader`, having released
  // everything it decoded.
  static std::unique_ptr<DeepFilterNetParams> decode(DefinitionReader& reader);
};

struct DecodedNetwork;

struct ModelNetwork {
  uint64_t state_arena_size = 0;
  uint64_t stack_arena_size = 0;
  uint64_t heap_arena_size = 0;
  uint32_t sample_rate = 0;
  uint32_t num_bins = 0;
  uint32_t latency_hops = 0;
  NetworkKind network = NetworkKind::Identity;
  std::unique_ptr<DeepFilterNetParams> body;  // present for Network1 and Network2
  std::optional<float> default_enhancement_level;
  std::optional<float> second_stage_mix;

  // Decodes the `definition_len` bytes at `definition`, with tensor records addressing `region`.
  // Sets this thread's TensorDecodeContext for the duration and clears it on every path.
  static Result<DecodedNetwork, DecodeError> decode(const uint8_t* definition,
                                                    uint64_t definition_len, TensorRegion region);
};

struct DecodedNetwork {
  ModelNetwork network;
  uint64_t consumed = 0;  // definition bytes read
};

}  // namespace velxmodel
