#pragma once

// The decoded model definition: the network record, its configuration and the per-layer
// parameter records. Plain data: the readers live in model_network.h, the field order of every
// record in record_fields.h. Every tensor of a parsed container is a Borrowed view into the
// container's weight region.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "morvex/custom_layers/deep_filter_net_params.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"
#include "velxmodel/deserialization/decode_error.h"

namespace velxmodel {

class DefinitionReader;
struct TensorRegion;

using morvex::Tensor;

enum class NetworkKind : uint32_t { Identity = 0, Network1 = 1, Network2 = 2 };

using morvex::Activation;
using morvex::BatchNorm2dParams;
using morvex::Conv2dNormActParams;
using morvex::Conv2dNormActPixelShuffleParams;
using morvex::Conv2dParams;
using morvex::DeepFilterNetConfig;
using morvex::DeepFilterNetParams;
using morvex::DfDecoderParams;
using morvex::EncoderParams;
using morvex::ErbDecoderParams;
using morvex::GroupedLinearParams;
using morvex::GruLayerParams;
using morvex::GruParams;
using morvex::KernelSize;
using morvex::LinearParams;
using morvex::MAX_GRU_LAYERS;
using morvex::MAX_LINEAR_GROUPS;
using morvex::SqueezedGruParams;
using morvex::UpsampleConv;

// Reads the network body; on failure returns null and leaves the error in `reader`, having
// released everything it decoded.
std::unique_ptr<DeepFilterNetParams> decode_deep_filter_net_params(DefinitionReader& reader);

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
