#pragma once

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Smallest gain a band can get: keeps a fully masked band from zeroing its bins.
inline constexpr float MIN_ERB_MASK = 1e-4f;

// The two tensors apply_erb_mask leaves to its caller: the masked spectrum and the Stack copy it
// was computed from, which the forward pass releases with the other Stack tensors at its end.
struct MaskedSpectrum {
  Tensor product;     // Heap [B, 2, T, F]
  Tensor transposed;  // Stack [B, 2, T, F]
};

// spectrum [B, 2, F, T] (read), mask [B, 1, T, E] (consumed; values below MIN_ERB_MASK raised to
// it in place), inverse_erb [E, F] -> each bin times its gain, gains [T, F] = mask x inverse_erb.
MaskedSpectrum apply_erb_mask(const Tensor& spectrum, Tensor mask, const Tensor& inverse_erb,
                              Arena& arena);

// Element-wise a x b over right-aligned four-axis shapes; an axis of extent 1 repeats along the
// other operand's. -> new contiguous Heap tensor of the larger extents. Neither input released.
Tensor mul_broadcast(const Tensor& a, const Tensor& b, HeapArena& arena);

}  // namespace morvex
