/*
 * Moves audio between many channels and one: mix_down averages planar channels into a mono block,
 * and mix_into_channels blends a mono block back over planar channels. Both work straight in the
 * destination and keep no state between calls.
 */
#include "velx_dsp/block_tools/block_tools.h"

#include <algorithm>

#include "morvex/error/error.h"

namespace velx_dsp {

void mix_down(const blockweave::PlanarBlock& source, blockweave::SequentialBlock& destination) {
  morvex::check_equal(destination.num_channels(), 1);
  morvex::check_equal(source.num_frames(), destination.num_frames());
  const std::span<const float> first = source.channel(0);
  const std::span<float> out = destination.channel(0);
  // The first channel seeds the sum and replaces whatever the destination held, so no clearing is
  // needed.
  std::copy(first.begin(), first.end(), out.begin());
  const std::uint16_t num_channels = source.num_channels();
  if (num_channels == 1) return;
  for (std::uint16_t c = 1; c < num_channels; ++c) {
    const std::span<const float> in = source.channel(c);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + in[i];
  }
  // Sum times the reciprocal, not sum over count: the two differ in the last bit.
  const float reciprocal = 1.0f / static_cast<float>(num_channels);
  for (float& sample : out) sample = sample * reciprocal;
}

void mix_into_channels(const blockweave::SequentialBlock& mono, blockweave::PlanarBlock& destination,
                       float wet) {
  // This exit comes ahead of the shape checks, so they apply only to a non-zero share. Without it
  // an infinite or NaN mono sample times 0 would still put NaN into the output.
  if (wet == 0.0f) return;
  morvex::check_equal(mono.num_channels(), 1);
  morvex::check_equal(mono.num_frames(), destination.num_frames());
  const std::span<const float> enhanced = mono.channel(0);
  const float dry = 1.0f - wet;
  for (std::uint16_t c = 0; c < destination.num_channels(); ++c) {
    const std::span<float> out = destination.channel(c);
    // With wet 0.25, a mono sample of 0.8 and a channel sample of 0.4 give 0.2 + 0.3 = 0.5.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = enhanced[i] * wet + out[i] * dry;
  }
}

}  // namespace velx_dsp
