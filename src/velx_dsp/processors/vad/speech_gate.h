#pragma once

#include <cstdint>

#include "blockweave/planar/planar_block.h"
#include "blockweave/sequential/sequential_block.h"
#include "velx_dsp/processors/vad/vad.h"

namespace velx_dsp {

// Optional second stage: blends the enhanced mono hop with the delayed dry mono and gates
// the blend with a detector of its own, the gain moving smoothly toward 0 or 1 over 30 ms.
class SpeechGate {
 public:
  // Its detector holds 0.05 s with no minimum and a threshold of 10^−6; `mix` is the
  // enhanced share of the blend.
  SpeechGate(std::uint32_t sample_rate, std::uint64_t hop, float mix);

  // Puts the mono of `work` (the delayed dry hop) into `scratch`, then blends and gates
  // `enhanced` in place.
  void run(blockweave::SequentialBlock& enhanced, const blockweave::PlanarBlock& work,
           blockweave::SequentialBlock& scratch);

  // Clears the detector's position, run and history, the gain, the target and the
  // remaining count.
  void clear_state();

  const Vad& vad() const { return vad_; }
  float gain() const { return gain_; }
  float target() const { return target_; }
  float coeff() const { return coeff_; }
  std::int32_t remaining() const { return remaining_; }
  std::int32_t smoothing_samples() const { return smoothing_samples_; }
  float mix() const { return mix_; }

 private:
  Vad vad_;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coeff_;
  std::int32_t remaining_ = 0;
  std::int32_t smoothing_samples_;
  float mix_;
};

}  // namespace velx_dsp
