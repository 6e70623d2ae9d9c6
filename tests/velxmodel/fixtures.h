/*
 * Supplies what several tests share: readable errors in test output, a tiny network specification,
 * repeatable weights and aligned copies of byte vectors. The specification uses small values so
 * that tests can address header and configuration fields by byte position.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"

namespace velxmodel {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the error types.
inline void PrintTo(const DecodeError& e, std::ostream* os) { *os << e.to_string(); }
inline void PrintTo(const ModelLoadError& e, std::ostream* os) { *os << e.to_string(); }

}  // namespace velxmodel

namespace velxmodel_test {

// A network small enough that every integer of its definition takes one byte.
inline model_writer::NetworkSpec tiny_spec() {
  model_writer::NetworkSpec s;
  s.name = "tiny-test-model";
  s.state_arena_size = 64;
  s.stack_arena_size = 128;
  s.heap_arena_size = 192;
  // Kept at or below 250, the largest one-byte value; 16000 would take three bytes and shift the
  // positions that tests rely on.
  s.sample_rate = 200;
  s.num_bins = 9;
  s.latency_hops = 1;
  s.network = velxmodel::NetworkKind::Network1;
  auto& c = s.config;
  c.fft_size = 16;
  c.hop_size = 8;
  c.erb_bands = 4;
  c.df_bins = 4;
  c.df_order = 3;
  c.df_lookahead = 1;
  c.conv_lookahead = 1;
  c.input_kernel = {3, 3};
  c.conv_kernel = {1, 3};
  c.conv_channels = 4;
  c.separable = true;
  c.gru_hidden = 8;
  c.encoder_gru_layers = 1;
  c.erb_decoder_gru_layers = 2;
  c.df_decoder_gru_layers = 2;
  c.linear_groups = 2;
  c.erb_mask_activation = velxmodel::Activation::Sigmoid;
  c.df_activation = velxmodel::Activation::Tanh;
  s.default_enhancement_level = 0.75f;
  return s;
}

// Distinct, deterministic weight values.
inline std::vector<float> test_weights(uint64_t count) {
  std::vector<float> w(count);
  // Index 1002 gives 2 * 0.25 - 1 = -0.5. Quarters of this size are exact in float, so tests can
  // compare them for equality.
  for (uint64_t i = 0; i < count; ++i) w[i] = float(i % 1000) * 0.25f - float(i / 1000);
  return w;
}

inline model_writer::AlignedBuffer copy_aligned(const std::vector<uint8_t>& bytes) {
  // A vector does not promise the alignment that tensor data needs, so the bytes move to storage
  // that does.
  model_writer::AlignedBuffer b(bytes.size());
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), b.data());
  return b;
}

}  // namespace velxmodel_test
