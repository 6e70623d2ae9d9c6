/*
 * Computes, without side effects, the ring sizes, pre-fills and delays that let frames of one size
 * feed a transform of another.
 */
#include "processor/adapter_layout.h"

#include <algorithm>
#include <numeric>

namespace processor {

AdapterLayout adapter_layout(std::uint64_t hop, std::uint64_t num_frames,
                             bool allow_variable_frames, std::uint32_t latency_hops) {
  AdapterLayout layout;
  layout.hop = hop;
  layout.gcd = std::gcd(num_frames, hop);
  // Hop 480 with frames of 160: gcd 160, latency 480 − 160 = 320, ring capacity 320 + 480 = 800.
  layout.adapter_latency = hop - layout.gcd + (allow_variable_frames ? hop : 0);
  layout.ring_capacity = layout.adapter_latency + std::max(hop, num_frames);
  if (hop > num_frames) {
    layout.input_latency = layout.adapter_latency;
  } else {
    layout.output_latency = layout.adapter_latency;
  }
  // Forward then inverse STFT delays by one hop; the model's look-ahead adds latency_hops more.
  layout.dry_latency = std::uint64_t{latency_hops} * hop + hop;
  // With the same sizes and two latency hops, dry latency is 1440 and the output delay 1760.
  layout.output_delay = layout.dry_latency + layout.adapter_latency;
  layout.dry_capacity = 3 * hop + layout.output_delay;
  return layout;
}

}  // namespace processor
