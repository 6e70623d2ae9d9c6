#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "morvex/tensor/tensor.h"
#include "support/tensor_helpers.h"

namespace layer_test {

// Contiguous Owned tensor of dims with values uniform in [-scale, scale], fixed by seed.
inline morvex::Tensor random_tensor(morvex::Dims dims, uint32_t seed, float scale = 1.0f) {
  morvex::Tensor t = morvex::Tensor::owned(dims);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  for (uint64_t i = 0; i < t.len; ++i) t.data[i] = u(rng);
  return t;
}

// A tensor's elements in row-major order, in double.
inline std::vector<double> as_double(const morvex::Tensor& t) {
  const std::vector<float> v = test_support::elements(t);
  return {v.begin(), v.end()};
}

// Element (i, j) of a rank-2 tensor through its strides, in double.
inline double at2(const morvex::Tensor& t, uint64_t i, uint64_t j) {
  return test_support::at(t, {0, 0, i, j});
}

// Expects t's dimensions and its elements in row-major order to match want within tol.
inline void expect_close(const morvex::Tensor& t, std::vector<uint64_t> dims,
                         const std::vector<double>& want, double tol) {
  ASSERT_EQ(std::vector<uint64_t>(t.dims().begin(), t.dims().end()), dims);
  const std::vector<float> got = test_support::elements(t);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
  }
}

}  // namespace layer_test
