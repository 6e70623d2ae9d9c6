#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "velxmodel/deserialization/model_container.h"

namespace model_fixture {

// A container written in memory and parsed in place; the bytes outlive the parse result.
struct LoadedModel {
  model_writer::AlignedBuffer bytes;
  std::unique_ptr<velxmodel::ModelContainer> container;
};

// Writes `spec` with `weights` (definition order; empty: zeros) and parses it.
std::unique_ptr<LoadedModel> load_model(const model_writer::NetworkSpec& spec,
                                        std::span<const float> weights = {});

// u(t, i) in [-1, 1): a hash of tensor index t and element index i, exact in f32.
float unit_hash(uint32_t t, uint32_t i);

// `count` non-negative weights in [0, 0.04): values in a plausible range with positive
// batch-norm variances, for tests that need some non-trivial network but no particular one.
std::vector<float> plain_weights(uint64_t count);

// A network small enough to run many times: 13 bins, 8 bands, 6 deep-filtered bins, a window
// of 3 frames whose target is column 1 (latency 1 hop), 4 channels, hidden size 8, 2 groups.
model_writer::NetworkSpec small_spec();

// load_model with plain_weights for every tensor of `spec`.
std::unique_ptr<LoadedModel> load_with_plain_weights(const model_writer::NetworkSpec& spec);

}  // namespace model_fixture
