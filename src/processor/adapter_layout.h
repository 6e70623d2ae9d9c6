#pragma once

#include <cstdint>

namespace processor {

// Sizes and delays that fit the processor to one host frame size. The block adapter regroups
// frames of `num_frames` samples into hops of `hop` samples and back; it holds samples back in
// the input rings when frames are shorter than a hop, in the output rings otherwise.
struct AdapterLayout {
  std::uint64_t hop = 0;
  std::uint64_t gcd = 0;              // gcd(num_frames, hop)
  std::uint64_t adapter_latency = 0;  // samples held back between the frames and the hops
  std::uint64_t ring_capacity = 0;    // per channel, input and output rings alike
  std::uint64_t input_latency = 0;    // zeros pre-filled into each input ring
  std::uint64_t output_latency = 0;   // zeros pre-filled into each output ring
  std::uint64_t output_delay = 0;     // input to output, in samples at the host rate
  std::uint64_t dry_capacity = 0;     // per channel of the dry delay line
  std::uint64_t dry_latency = 0;      // delay of the dry path: the STFT's and the model's

  friend bool operator==(const AdapterLayout&, const AdapterLayout&) = default;
};

// The layout for hops of `hop` samples (at least 1; the STFT's latency equals it), frames of
// `num_frames` samples (at least 1) and a model that lags `latency_hops` hops.
//
// Frames of n samples against hops of h leave k × n mod h samples waiting after the k-th frame;
// the worst case over a cycle is h − gcd(n, h), 0 when h divides n. Variable frame counts may
// leave up to one more hop waiting.
AdapterLayout adapter_layout(std::uint64_t hop, std::uint64_t num_frames,
                             bool allow_variable_frames, std::uint32_t latency_hops);

}  // namespace processor
