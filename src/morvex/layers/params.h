#pragma once

// Parameter records of the network's layers: plain data holding the weight tensors of one
// layer each. The model reader fills them (every tensor a Borrowed view into the model bytes);
// the layers keep references to the tensors, so a record must outlive the layers built on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "morvex/tensor/tensor.h"

namespace morvex {

enum class Activation : uint32_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };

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

}  // namespace morvex
