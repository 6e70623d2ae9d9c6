/*
 * Delays audio by keeping latency_ samples waiting in each ring: process pushes a block and pops
 * equally many samples, so the fill level is back at latency_ after each call. Until configure has
 * made rings, process leaves the block unchanged.
 */
#include "velx_dsp/processors/delay/delay_line.h"

#include <utility>
#include <vector>

#include "morvex/error/error.h"

namespace velx_dsp {

void DelayLine::configure(std::uint16_t num_channels, std::uint64_t frame_capacity,
                          std::uint64_t latency) {
  // The test also rules out a capacity of 0, as no unsigned latency is below 0.
  morvex::check(latency < frame_capacity, "assertion failed: latency < frame_capacity");
  std::vector<ChannelRing> rings;
  rings.reserve(num_channels);
  // Free the old storage before the new is allocated.
  rb_.channels() = std::vector<ChannelRing>();
  for (std::uint16_t c = 0; c < num_channels; ++c) rings.emplace_back(frame_capacity);
  rb_.channels() = std::move(rings);
  latency_ = latency;
  prefill();
}

void DelayLine::reset() {
  for (ChannelRing& ring : rb_.channels()) ring.clear();
  // Clearing alone would leave empty rings and no delay.
  prefill();
}

void DelayLine::prefill() {
  static constexpr float zero = 0.0f;
  for (ChannelRing& ring : rb_.channels()) {
    for (std::uint64_t i = 0; i < latency_; ++i) {
      morvex::check(ring.len() < ring.capacity(), "Ringbuf should be large enough!");
      ring.push(std::span<const float>(&zero, 1), 1, 1);
    }
  }
}

void DelayLine::process(const blockweave::PlanarViewMut& block) {
  // The block is both source and destination, so its input must be stored before the pop
  // overwrites it. With latency 2, a first block 1, 2, 3 comes back as 0, 0, 1 and leaves 2, 3
  // waiting.
  morvex::check(rb_.push_block(block), "assertion failed: self.rb.push_block(block)");
  morvex::check(rb_.pop_block(block), "assertion failed: self.rb.pop_block(block)");
}

}  // namespace velx_dsp
