#pragma once

#include <cstdint>

#include "blockweave/planar/planar_block.h"
#include "blockweave/planar/planar_view_mut.h"
#include "velx_dsp/ringbuffer/ring_buffer.h"

namespace velx_dsp {

// A ring buffer that starts out holding `latency` zeros per channel, so a block pushed and
// then popped comes back delayed by `latency` samples. Has no rings until configured.
class DelayLine {
 public:
  // Replaces the rings by `num_channels` rings of `frame_capacity` samples, each holding
  // `latency` zeros. `latency` must be below `frame_capacity`.
  void configure(std::uint16_t num_channels, std::uint64_t frame_capacity, std::uint64_t latency);

  // Empties every ring and fills in `latency` zeros again.
  void reset();

  // Delays the block in place by `latency` samples per channel; needs
  // latency + num_frames ≤ capacity.
  void process(const blockweave::PlanarViewMut& block);
  void process(blockweave::PlanarBlock& block) { process(block.view_mut()); }

  RingBuffer& rb() { return rb_; }
  const RingBuffer& rb() const { return rb_; }
  std::uint64_t latency() const { return latency_; }

 private:
  void prefill();

  RingBuffer rb_;
  std::uint64_t latency_ = 0;
};

}  // namespace velx_dsp
