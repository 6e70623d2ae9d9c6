#pragma once

// Deterministic placeholder weights for the network models, chosen so that the network passes
// its target frame through unchanged: every ERB gain is exactly 1 and the deep filter selects
// the target frame. Every other weight is a small pseudo-random value, so every layer still
// computes on real numbers. They stand in until trained weights exist; they remove no noise.

#include <span>

#include "velxmodel/deserialization/records.h"

namespace model_writer {

// Points the tensors of `network` (a Network1 or Network2 model) at `weights`, which must hold
// weight_count(network) values and outlive the network, and fills them.
void bind_placeholder_weights(velxmodel::ModelNetwork& network, std::span<float> weights);

}  // namespace model_writer
