#pragma once

#include <cstdint>

#include "morvex/arena/arena.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// Per-channel y = x s + t with s = weight / sqrt(running_var + eps) and
// t = bias - running_mean s, from the stored statistics. Refers to the model's tensors.
struct BatchNorm2d {
  const Tensor* weight = nullptr;
  const Tensor* bias = nullptr;
  const Tensor* running_mean = nullptr;
  const Tensor* running_var = nullptr;
  uint64_t num_features = 0;
  float eps = 1e-5f;

  BatchNorm2d() = default;
  // Stops unless each of the four tensors is [num_features].
  BatchNorm2d(const BatchNorm2dParams& params, uint64_t num_features);

  // Consumes x [N, C, H, W] (any strides); returns a new contiguous Heap tensor alike. With
  // `relu` every output also passes through max(v, 0) in the same pass.
  Tensor forward(Arena& arena, Tensor x, bool relu = false) const;
  // Consumes contiguous x [N, r C, H, W]; returns a new Heap tensor [N, C, H, W r] holding the
  // normalised (and with `relu` rectified) channel s C + c at columns f r + s of channel c:
  // the pixel shuffle in the same pass. r = 1 gives what forward gives.
  Tensor forward_shuffled(Arena& arena, Tensor x, uint64_t r, bool relu) const;
  // What forward gives, written over contiguous x [N, C, H, W] instead of a new tensor.
  void forward_in_place(Tensor& x, bool relu) const;

 private:
  // s and t of channel c.
  void channel_affine(uint64_t c, float& scale, float& shift) const;
  // s and t of channels [first, first + count) into scale and shift; `arrays` when the
  // statistics are plain arrays of at least first + count elements.
  void block_affine(uint64_t first, uint64_t count, bool arrays, float* scale, float* shift) const;
  // Whether all four statistics are plain arrays of at least `channels` elements.
  bool plain_arrays(uint64_t channels) const;
};

}  // namespace morvex
