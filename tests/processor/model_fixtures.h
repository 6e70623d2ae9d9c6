#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "velora/core.h"

namespace processor_test {

// A container of an identity model with the given rate and bins.
inline model_writer::AlignedBuffer identity_container(std::string_view name,
                                                      std::uint32_t sample_rate = 48000,
                                                      std::uint32_t num_bins = 481,
                                                      std::uint32_t latency_hops = 2) {
  model_writer::NetworkSpec spec;
  spec.name = std::string(name);
  spec.state_arena_size = 64;
  spec.stack_arena_size = 64;
  spec.heap_arena_size = 64;
  spec.sample_rate = sample_rate;
  spec.num_bins = num_bins;
  spec.latency_hops = latency_hops;
  spec.network = velxmodel::NetworkKind::Identity;
  return model_writer::write_container(spec.name, model_writer::make_network(spec));
}

// Model handles are never released, and their bytes must outlive them: tests keep both for the
// rest of the process, reachable from here.
inline ModelHandle* keep(ModelHandle* handle, model_writer::AlignedBuffer bytes) {
  static auto* kept = new std::vector<std::pair<ModelHandle*, model_writer::AlignedBuffer>>;
  kept->emplace_back(handle, std::move(bytes));
  return handle;
}

// A handle over `bytes`, kept for the process; null when the model is refused.
inline ModelHandle* create_model(model_writer::AlignedBuffer bytes) {
  ModelHandle* handle = nullptr;
  if (model_create_from_buffer(&handle, bytes.data(), bytes.size()) != ResultCode_Success) {
    return nullptr;
  }
  return keep(handle, std::move(bytes));
}

}  // namespace processor_test
