#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "morvex/tensor/tensor.h"

namespace test_support {

// Fills t's elements (through its strides) with first, first + 1, ... in row-major order.
inline void iota(morvex::Tensor& t, float first = 0) {
  morvex::StridedWalk walk(t);
  int64_t offset = 0;
  while (walk.next(offset)) t.data[morvex::checked_offset(offset, t.len)] = first++;
}

// Element at right-aligned four-slot coordinates, through the strides.
inline float at(const morvex::Tensor& t, std::array<uint64_t, 4> i) {
  int64_t offset = 0;
  for (int k = 0; k < 4; ++k) offset += static_cast<int64_t>(i[k]) * t.strides[k];
  return t.data[morvex::checked_offset(offset, t.len)];
}

// Elements in row-major order of the tensor's own shape.
inline std::vector<float> elements(const morvex::Tensor& t) {
  std::vector<float> out;
  morvex::StridedWalk walk(t);
  int64_t offset = 0;
  while (walk.next(offset)) out.push_back(t.data[morvex::checked_offset(offset, t.len)]);
  return out;
}

// Contiguous Owned tensor of dims holding `values` in row-major order.
inline morvex::Tensor tensor_of(morvex::Dims dims, const std::vector<float>& values) {
  morvex::Tensor t = morvex::Tensor::owned(dims);
  morvex::check(values.size() == t.len, "tensor_of: value count differs from the shape");
  for (uint64_t i = 0; i < t.len; ++i) t.data[i] = values[i];
  return t;
}

}  // namespace test_support
