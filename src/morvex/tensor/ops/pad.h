#pragma once

#include <cstdint>

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Zeros added around the last two axes: left and right of the last axis, top and bottom of
// the second-to-last.
struct PadSpec {
  uint64_t left = 0;
  uint64_t right = 0;
  uint64_t top = 0;
  uint64_t bottom = 0;

  bool operator==(const PadSpec&) const = default;
};

// New Stack tensor [..., H + top + bottom, W + left + right] holding t's rows at
// (r + top, left) and zeros elsewhere; t is read as contiguous rows of W and not released.
Tensor pad(const Tensor& t, const PadSpec& spec, StackArena& arena);

}  // namespace morvex
