#pragma once

// Model descriptions for the container writer: the scalar fields of a model, the tensor layout
// that a network configuration implies, and the three built-in configurations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velxmodel/deserialization/records.h"

namespace model_writer {

// Everything of a model except its weights.
struct NetworkSpec {
  std::string name;
  uint64_t state_arena_size = 0;
  uint64_t stack_arena_size = 0;
  uint64_t heap_arena_size = 0;
  uint32_t sample_rate = 0;
  uint32_t num_bins = 0;
  uint32_t latency_hops = 0;
  velxmodel::NetworkKind network = velxmodel::NetworkKind::Identity;
  velxmodel::DeepFilterNetConfig config;  // unused for Identity
  std::optional<float> default_enhancement_level;
  std::optional<float> second_stage_mix;
};

enum class BuiltinModel { PellinL16khz, CorvelL48khz, CorvelS48khz };

// The built-in models: ids "pellin-l-16khz", "corvel-l-48khz", "corvel-s-48khz".
inline constexpr BuiltinModel kBuiltinModels[] = {
    BuiltinModel::PellinL16khz, BuiltinModel::CorvelL48khz, BuiltinModel::CorvelS48khz};
std::string_view builtin_id(BuiltinModel model);
std::optional<BuiltinModel> builtin_from_id(std::string_view id);
NetworkSpec builtin_spec(BuiltinModel model);

// The model that `spec` describes. For Network1 and Network2 the body holds every tensor the
// configuration needs, with the shapes the layers expect (contiguous, row-major, all optional
// tensors that the built-in models carry), and no data: written as is, the weights are zero.
velxmodel::ModelNetwork make_network(const NetworkSpec& spec);

// Number of float weights of `network`, summed over its tensors in definition order.
uint64_t weight_count(const velxmodel::ModelNetwork& network);

// Points the tensors of `network`, in definition order, at consecutive runs of `weights`, which
// must hold exactly weight_count(network) values and outlive the network.
void bind_weights(velxmodel::ModelNetwork& network, std::span<const float> weights);

// A description as `key = value` lines (the command-line tool's input format).
std::string format_spec(const NetworkSpec& spec);
// Parses `format_spec` output; throws std::runtime_error naming the offending line.
NetworkSpec parse_spec(std::string_view text);

}  // namespace model_writer
