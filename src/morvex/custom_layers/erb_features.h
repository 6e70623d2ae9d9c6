#pragma once

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Log-power features of the ERB bands, the input of the encoder's ERB path.
struct ErbFeatures {
  const Tensor* erb_filterbank = nullptr;  // [F, E], borrowed from the model
  bool log_features = true;

  // window [1, 2, F, Tw] (plane 0 real, plane 1 imaginary; any strides) -> Heap [1, 1, Tw, E]:
  // band energies = power [Tw, F] x filterbank [F, E], each x then log10(x + 1e-10) / 4.
  // The window is read, not released.
  Tensor forward(Arena& arena, const Tensor& window) const;
};

}  // namespace morvex
