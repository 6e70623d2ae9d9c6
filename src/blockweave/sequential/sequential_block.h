#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace blockweave {

// An owned sequential block: all channels in one buffer, channel c at
// c × num_frames_allocated. Empty until built with a size.
class SequentialBlock {
 public:
  SequentialBlock() = default;
  // `num_channels` × `num_frames` zeros; visible counts equal the allocated ones.
  SequentialBlock(std::uint16_t num_channels, std::uint64_t num_frames);

  std::uint16_t num_channels() const { return num_channels_; }
  std::uint64_t num_frames() const { return num_frames_; }
  std::uint16_t num_channels_allocated() const { return num_channels_allocated_; }
  std::uint64_t num_frames_allocated() const { return num_frames_allocated_; }

  // Narrows the visible part; both counts stay within the allocation.
  void set_visible(std::uint16_t num_channels, std::uint64_t num_frames);

  // The visible samples of one channel, `num_frames` long.
  std::span<float> channel(std::uint16_t channel);
  std::span<const float> channel(std::uint16_t channel) const;

  // The whole buffer, invisible samples included.
  std::span<float> data() { return data_; }
  std::span<const float> data() const { return data_; }

  // Copies the visible samples of `other`; both blocks must have the same visible counts.
  void copy_from(const SequentialBlock& other);

  // Multiplies the visible samples by `gain`; a gain of exactly 1 touches nothing.
  void apply_gain(float gain);

 private:
  std::vector<float> data_;
  std::uint64_t num_frames_ = 0;
  std::uint64_t num_frames_allocated_ = 0;
  std::uint16_t num_channels_ = 0;
  std::uint16_t num_channels_allocated_ = 0;
};

}  // namespace blockweave
