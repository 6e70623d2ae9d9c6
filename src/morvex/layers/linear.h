#pragma once

#include <array>
#include <cstdint>

#include "morvex/arena/arena.h"
#include "morvex/layers/params.h"
#include "morvex/tensor/tensor.h"

namespace morvex {

// y = x · weight + bias over the last axis of x. Refers to the model's tensors; owns nothing.
class Linear {
 public:
  // [input_size, output_size], any strides; checked whole by the constructor, so the multiply
  // does not walk it again.
  const Tensor* weight = nullptr;
  uint64_t input_size = 0;
  uint64_t output_size = 0;
  const Tensor* bias = nullptr;  // [output_size] or none

  Linear() = default;
  // Stops unless the weight is [input_size, output_size] and a bias [output_size].
  Linear(const LinearParams& params, uint64_t input_size, uint64_t output_size);

  // Consumes x (rank 2 with any strides, or rank 3-4 whose leading axes are kept) and returns a
  // new contiguous Heap tensor with the last axis output_size wide.
  Tensor forward(Arena& arena, Tensor x) const;
  // out = x · weight + bias for x [rows, input_size] and out [rows, output_size], both with
  // any strides: out may be a column block of a wider tensor.
  void forward_into(const Tensor& x, Tensor& out) const;
  // Adds the bias, if any, to every row of out [rows, output_size] (any strides), as
  // forward_into does after its product.
  void add_bias(Tensor& out) const;
  // add_bias for one contiguous output row of `width` elements, without a view of it.
  void add_bias_row(float* row, uint64_t width) const;
};

struct GroupedLinearConfig {
  uint64_t input_size = 0;
  uint64_t output_size = 0;
  uint64_t groups = 0;
};

// The last axis split into `groups` equal column blocks, one Linear each, joined again.
class GroupedLinear {
 public:
  std::array<Linear, MAX_LINEAR_GROUPS> linears{};
  uint64_t groups = 0;
  uint64_t group_input_size = 0;
  // Whether every group's weight is a whole contiguous matrix of one shape, so that a single
  // row runs through all groups as one batch of matrix-vector products.
  bool batched = false;

  GroupedLinear() = default;
  GroupedLinear(const GroupedLinearConfig& config, const GroupedLinearParams& params);

  // Consumes x of rank 2 or 3; returns a new Heap tensor [.., groups x group output size].
  Tensor forward(Arena& arena, Tensor x) const;

 private:
  // y [rows, groups x output size] from flat [rows, width]: each group's product straight into
  // its column block of y.
  void forward_each(const Tensor& flat, Tensor& y) const;
  // y [1, groups x output size] from the contiguous row flat, with the bits of the per-group
  // products.
  void forward_batched(const Tensor& flat, Tensor& y) const;
};

}  // namespace morvex
