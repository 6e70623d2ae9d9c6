#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// The tensors of one GRU layer, borrowed from its parameter record. The 3H columns hold the
// gates r (reset), z (update), n (candidate), H wide each.
struct GruLayer {
  const Tensor* weight_ih = nullptr;  // [H, 3H]
  const Tensor* weight_hh = nullptr;  // [H, 3H]
  const Tensor* bias_ih = nullptr;    // [3H] or none
  const Tensor* bias_hh = nullptr;    // [3H] or none
  bool shapes_checked = false;        // check_shapes has passed the weights

  explicit GruLayer(const GruLayerParams& params);
  // Stops unless the weights are [hidden, 3 x hidden] and present biases [3 x hidden].
  void check_shapes(uint64_t hidden);
};

struct Gru {
  uint64_t num_layers = 0;
  uint64_t hidden_size = 0;
  std::array<std::optional<GruLayer>, MAX_GRU_LAYERS> layers;
  bool batch_first = false;

  // One step for B rows: x [B, H] (contiguous), h [B, H] row-contiguous, updated in place.
  static void cell(uint64_t hidden, Arena& arena, Tensor& h, const Tensor& x,
                   const GruLayer& layer);
};

}  // namespace morvex
