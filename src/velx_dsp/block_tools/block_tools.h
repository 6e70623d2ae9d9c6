#pragma once

#include "blockweave/planar/planar_block.h"
#include "blockweave/sequential/sequential_block.h"

namespace velx_dsp {

// Averages every source channel into the one destination channel: the sum of the channels
// times f32(1 / num_channels).
void mix_down(const blockweave::PlanarBlock& source, blockweave::SequentialBlock& destination);

// Blends the mono signal into every destination channel: x ← mono × wet + x × (1 − wet).
// A wet share of exactly 0 changes nothing.
void mix_into_channels(const blockweave::SequentialBlock& mono, blockweave::PlanarBlock& destination,
                       float wet);

}  // namespace velx_dsp
