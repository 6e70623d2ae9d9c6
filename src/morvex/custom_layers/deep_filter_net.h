#pragma once

#include <array>
#include <cstdint>

#include "morvex/arena/arena.h"
#include "morvex/custom_layers/conv2d_norm_act.h"
#include "morvex/custom_layers/deep_filter_net_params.h"
#include "morvex/custom_layers/df_decoder.h"
#include "morvex/custom_layers/erb_decoder.h"
#include "morvex/custom_layers/erb_features.h"
#include "morvex/custom_layers/squeezed_gru.h"
#include "morvex/layers/linear.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Convolutions and the recurrent bottleneck shared by both decoders.
struct Encoder {
  Conv2dNormAct erb_stage0;
  Conv2dNormAct erb_stage1;
  Conv2dNormAct erb_stage2;
  Conv2dNormAct erb_stage3;
  Conv2dNormAct df_stage0;
  Conv2dNormAct df_stage1;
  GroupedLinear df_embedding;
  SqueezedGru embedding_gru;
};

// The enhancement network, run once per hop over a window of the last df_order spectrum frames.
// Every layer refers to the weights where they lie in the model, which must outlive the network;
// the three GRU hidden states are the only thing that changes after construction.
class DeepFilterNet {
 public:
  // Builds every layer from the weights; stops when a layer cannot be built from them.
  DeepFilterNet(const DeepFilterNetConfig& config, const DeepFilterNetParams& params);
  DeepFilterNet(const DeepFilterNet&) = delete;
  DeepFilterNet& operator=(const DeepFilterNet&) = delete;

  // window [1, 2, F, df_order] (plane 0 real, plane 1 imaginary, column df_order - 1 the newest;
  // read only) -> Heap [1, 2, F, 1]: the frame in column target_column_start, enhanced, in the
  // window's units. Every other tensor it makes is released before it returns.
  Tensor forward(Arena& arena, const Tensor& window);

  // The recurrent states in the order embedding_gru, erb_gru, coef_gru (absent until the first
  // forward pass).
  std::array<Tensor*, 3> hidden_states();

  const DeepFilterNetConfig& config() const { return config_; }
  uint64_t encoder_window_start() const { return encoder_window_start_; }
  uint64_t encoder_window_end() const { return encoder_window_end_; }
  uint64_t target_column_start() const { return target_column_start_; }
  uint64_t target_column_end() const { return target_column_end_; }
  float input_scale() const { return input_scale_; }

 private:
  Encoder encoder_;
  ErbDecoder erb_decoder_;
  DfDecoder df_decoder_;
  ErbFeatures erb_features_;
  DeepFilterNetConfig config_;
  const Tensor* inverse_erb_ = nullptr;  // [E, F]
  // Window columns [start, end) that the encoder sees, and the one column that is filtered.
  uint64_t encoder_window_start_ = 0;
  uint64_t encoder_window_end_ = 0;
  uint64_t target_column_start_ = 0;
  uint64_t target_column_end_ = 0;
  // 2 hop / fft^2: brings the unnormalised FFT of the processor into the network's units.
  float input_scale_ = 0;
};

}  // namespace morvex
