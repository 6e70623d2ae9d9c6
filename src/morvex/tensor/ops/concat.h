#pragma once

#include <span>

#include "morvex/arena/arena.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Dimensions of t0 with dimension `axis` replaced by its sum over all inputs. Stops when
// there is no input or an input's rank is not above axis; other dimensions are not compared.
Dims concat_shape(std::span<const Tensor* const> inputs, uint64_t axis);

// Fills out with the inputs joined along `axis`. Inputs are read as contiguous arrays
// (strides ignored); every read and write is bounds-checked.
void concat_copy(std::span<const Tensor* const> inputs, uint64_t axis, Tensor& out);

// New contiguous Heap tensor: the inputs joined along the last axis of inputs[0].
Tensor concat(std::span<const Tensor* const> inputs, HeapArena& arena);

// New contiguous Stack tensor: the inputs joined along `axis`.
Tensor concat(std::span<const Tensor* const> inputs, uint64_t axis, StackArena& arena);

}  // namespace morvex
