/*
 * Allocates one zeroed buffer per channel and hands out spans over them, singly or together as a
 * mutable view, cut to the visible frame count.
 */
#include "blockweave/planar/planar_block.h"

#include "morvex/error/error.h"

namespace blockweave {

PlanarBlock::PlanarBlock(std::uint16_t num_channels, std::uint64_t num_frames)
    : channels_(num_channels, std::vector<float>(num_frames, 0.0f)),
      num_frames_(num_frames),
      num_frames_allocated_(num_frames),
      num_channels_(num_channels),
      num_channels_allocated_(num_channels) {
  slices_.reserve(num_channels);
  // Each span points into its vector's heap storage, so resizing a channel buffer later would
  // leave its slice dangling.
  for (std::vector<float>& buffer : channels_) slices_.emplace_back(buffer);
}

std::span<float> PlanarBlock::channel(std::uint16_t channel) {
  morvex::check(channel < num_channels_, "assertion failed: channel < self.num_channels");
  return slices_[channel].first(num_frames_);
}

std::span<const float> PlanarBlock::channel(std::uint16_t channel) const {
  morvex::check(channel < num_channels_, "assertion failed: channel < self.num_channels");
  return slices_[channel].first(num_frames_);
}

PlanarViewMut PlanarBlock::view_mut() {
  // The view borrows slices_, so it must not outlive this block.
  return PlanarViewMut::from_slices(slices_, num_channels_, num_frames_);
}

}  // namespace blockweave
