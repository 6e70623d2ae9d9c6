#pragma once

#include "morvex/arena/arena.h"
#include "morvex/custom_layers/conv2d_norm_act.h"
#include "morvex/custom_layers/conv2d_norm_act_pixelshuffle.h"
#include "morvex/custom_layers/squeezed_gru.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Turns the embedding and the encoder's ERB-path outputs into one gain per ERB band, upsampling
// E/4 -> E/2 -> E bands with a skip connection from every encoder stage.
struct ErbDecoder {
  SqueezedGru erb_gru;
  Conv2dNormAct erb_skip3;
  Conv2dNormAct erb_skip2;
  Conv2dNormAct erb_skip1;
  Conv2dNormAct erb_skip0;
  Conv2dNormAct erb_merge3;
  Conv2dNormActPixelShuffle erb_upsample2;
  Conv2dNormActPixelShuffle erb_upsample1;
  Conv2dNormAct erb_mask_conv;

  // emb [1, 1, H] (read: the DF decoder takes it next), e3 [B, C, T, E/4], e2 [B, C, T, E/4],
  // e1 [B, C, T, E/2], e0 [B, C, T, E] (all consumed) -> mask Heap [B, 1, T, E].
  Tensor forward(Arena& arena, const Tensor& emb, Tensor e3, Tensor e2, Tensor e1, Tensor e0);
};

}  // namespace morvex
