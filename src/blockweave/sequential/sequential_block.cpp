/*
 * Keeps all channels in one zero-filled vector and separates the allocated size from the visible
 * size. Narrowing changes only the visible counts, so samples stay where they are. Channel access
 * and gain go through the same allocated stride and see only the visible frames.
 */
#include "blockweave/sequential/sequential_block.h"

#include "morvex/error/error.h"

namespace blockweave {

namespace {

// The buffer length, refusing a product that would wrap around.
std::uint64_t total_samples(std::uint16_t num_channels, std::uint64_t num_frames) {
  // Dividing the limit avoids forming the product that might wrap, and testing for 0 channels
  // first avoids a division by zero.
  morvex::check(num_channels == 0 || num_frames <= UINT64_MAX / num_channels, "capacity overflow");
  return num_channels * num_frames;
}

}  // namespace

SequentialBlock::SequentialBlock(std::uint16_t num_channels, std::uint64_t num_frames)
    : data_(total_samples(num_channels, num_frames), 0.0f),
      num_frames_(num_frames),
      num_frames_allocated_(num_frames),
      num_channels_(num_channels),
      num_channels_allocated_(num_channels) {}

void SequentialBlock::set_visible(std::uint16_t num_channels, std::uint64_t num_frames) {
  // Compared with the allocation and not with the current visible counts, so a narrowed block can
  // be widened again.
  morvex::check(num_channels <= num_channels_allocated_,
                "assertion failed: num_channels <= self.num_channels_allocated");
  morvex::check(num_frames <= num_frames_allocated_,
                "assertion failed: num_frames <= self.num_frames_allocated");
  num_channels_ = num_channels;
  num_frames_ = num_frames;
}

std::span<float> SequentialBlock::channel(std::uint16_t channel) {
  morvex::check(channel < num_channels_, "assertion failed: channel < self.num_channels");
  // The stride is the allocated length: with 480 frames allocated and 100 visible, channel 1
  // starts at sample 480, not 100.
  return std::span<float>(data_).subspan(channel * num_frames_allocated_, num_frames_);
}

std::span<const float> SequentialBlock::channel(std::uint16_t channel) const {
  morvex::check(channel < num_channels_, "assertion failed: channel < self.num_channels");
  return std::span<const float>(data_).subspan(channel * num_frames_allocated_, num_frames_);
}

void SequentialBlock::apply_gain(float gain) {
  // This return comes before the size check, so a block without frames accepts a gain of 1 but
  // stops on any other gain.
  if (gain == 1.0f) return;
  morvex::check(num_frames_allocated_ != 0, "chunk size must be non-zero");
  for (std::uint16_t c = 0; c < num_channels_; ++c) {
    for (float& sample : channel(c)) sample *= gain;
  }
}

}  // namespace blockweave
