#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blockweave/planar/planar_view_mut.h"

namespace blockweave {

// An owned planar block: one buffer per channel. Empty until built with a size.
class PlanarBlock {
 public:
  PlanarBlock() = default;
  // `num_channels` buffers of `num_frames` zeros; visible counts equal the allocated ones.
  PlanarBlock(std::uint16_t num_channels, std::uint64_t num_frames);

  // The slices point into the channel buffers, which a move keeps in place; a copy would
  // leave them pointing at the source.
  PlanarBlock(PlanarBlock&&) = default;
  PlanarBlock& operator=(PlanarBlock&&) = default;
  PlanarBlock(const PlanarBlock&) = delete;
  PlanarBlock& operator=(const PlanarBlock&) = delete;

  std::uint16_t num_channels() const { return num_channels_; }
  std::uint64_t num_frames() const { return num_frames_; }
  std::uint16_t num_channels_allocated() const { return num_channels_allocated_; }
  std::uint64_t num_frames_allocated() const { return num_frames_allocated_; }

  // The visible samples of one channel, `num_frames` long.
  std::span<float> channel(std::uint16_t channel);
  std::span<const float> channel(std::uint16_t channel) const;

  // A view over the block's own buffers with its visible counts; allocates nothing.
  PlanarViewMut view_mut();

 private:
  std::vector<std::vector<float>> channels_;
  std::vector<std::span<float>> slices_;
  std::uint64_t num_frames_ = 0;
  std::uint64_t num_frames_allocated_ = 0;
  std::uint16_t num_channels_ = 0;
  std::uint16_t num_channels_allocated_ = 0;
};

}  // namespace blockweave
