/*
 * Makes a speech decision on an already enhanced hop and fades the output by it. The detector's
 * answer becomes a target of 1 or 0, and a one-pole smoother moves the gain toward it across the
 * blended hop. The gain carries over from hop to hop, so a new hop continues from the level the
 * last one reached.
 */
#include "velx_dsp/processors/vad/speech_gate.h"

#include <cmath>

#include "morvex/error/error.h"
#include "velx_dsp/block_tools/block_tools.h"
#include "velx_dsp/saturate.h"

namespace velx_dsp {

SpeechGate::SpeechGate(std::uint32_t sample_rate, std::uint64_t hop, float mix)
    : vad_(sample_rate, hop, 0.05f, 0.0f, 6.0f),
      smoothing_samples_(saturating_i32(std::round(0.03f * static_cast<float>(sample_rate)))),
      mix_(mix) {
  // 1 % of the distance to the target is left after smoothing_samples steps.
  coeff_ = std::pow(0.01f, 1.0f / static_cast<float>(smoothing_samples_));
}

void SpeechGate::run(blockweave::SequentialBlock& enhanced, const blockweave::PlanarBlock& work,
                     blockweave::SequentialBlock& scratch) {
  // Every check before the first write: mix_down checks work against scratch.
  morvex::check_equal(enhanced.num_channels(), 1);
  morvex::check_equal(enhanced.num_frames(), scratch.num_frames());
  mix_down(work, scratch);
  const std::span<float> e = enhanced.channel(0);
  const std::span<const float> dry = scratch.channel(0);
  // Has to run before the blend, which overwrites `e` and would let the dry signal into the
  // decision.
  vad_.update(e);
  target_ = vad_.speech() ? 1.0f : 0.0f;
  remaining_ = smoothing_samples_;
  const float dry_share = 1.0f - mix_;
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = e[i] * mix_ + dry[i] * dry_share;
  for (float& sample : e) {
    if (remaining_ > 0) {
      --remaining_;
      // The last step sets the target itself, since the exponential alone would stop 1 % short. At
      // 48000 Hz that is step 1440.
      gain_ = remaining_ == 0 ? target_ : gain_ * coeff_ + (1.0f - coeff_) * target_;
    }
    sample = sample * gain_;
  }
}

void SpeechGate::clear_state() {
  vad_.clear_state();
  // The next speech hop fades in from silence. The decision the detector keeps has no effect here,
  // as run updates it before reading it.
  gain_ = 0.0f;
  target_ = 0.0f;
  remaining_ = 0;
}

}  // namespace velx_dsp
