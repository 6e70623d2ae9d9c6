#include <algorithm>

#include "blockweave/sequential/sequential_block.h"
#include "morvex/error/error.h"

namespace blockweave {

void SequentialBlock::copy_from(const SequentialBlock& other) {
  morvex::check_equal(other.num_channels_, num_channels_);
  morvex::check_equal(other.num_frames_, num_frames_);
  // Each block walks its own channel stride, so differently allocated blocks copy correctly.
  for (std::uint16_t c = 0; c < num_channels_; ++c) {
    const std::span<const float> source = other.channel(c);
    std::copy(source.begin(), source.end(), channel(c).begin());
  }
}

}  // namespace blockweave
