/*
 * Gates a signal sample by sample: a peak above the open level opens the gate, and a decaying peak
 * follower under the lower close level shuts it. The open flag drives a linear ramp between 0 and
 * 1, which a cosine turns into the gain. All state carries over between process calls, so a stream
 * can be fed in blocks.
 */
#include "velx_dsp/processors/vad/noise_gate.h"

#include <algorithm>
#include <cmath>

namespace velx_dsp {

NoiseGate::NoiseGate()
    : open_threshold_(std::pow(10.0f, open_db / 20.0f)),
      close_threshold_(std::pow(10.0f, close_db / 20.0f)),
      hold_limit_(hold_ms * 0.001f) {
  retime(48000);
}

void NoiseGate::retime(std::uint32_t sample_rate) {
  sample_rate_ = static_cast<float>(sample_rate);
  // Each step is one over the ramp's length in samples: at 48000 Hz the release takes 19200 steps
  // and the attack 288.
  release_step_ = 1.0f / (sample_rate_ * release_ms * 0.001f);
  attack_step_ = 1.0f / (sample_rate_ * attack_ms * 0.001f);
  hold_increment_ = 1.0f / sample_rate_;
  // The envelope falls by the 5 dB between the two levels, taken linearly, in 1/75 s.
  envelope_decay_ = (open_db - close_db) / (sample_rate_ * 0.013333334f);
  clear_state();
}

void NoiseGate::clear_state() {
  ramp_ = 0.0f;
  envelope_ = 0.0f;
  hold_counter_ = 0.0f;
  open_ = false;
}

void NoiseGate::process(std::span<float> samples) {
  for (float& x : samples) {
    const float a = std::abs(x);
    if (a > open_threshold_ && !open_) open_ = true;
    envelope_ = (a > envelope_ ? a : envelope_) - envelope_decay_;  // NaN does not raise it
    if (open_ && envelope_ < close_threshold_) {
      open_ = false;
      hold_counter_ = 0.0f;
    }
    if (open_) {
      // The cap matters: past 1 the cosine would turn back and lower the gain again.
      ramp_ = std::min(ramp_ + attack_step_, 1.0f);
    } else {
      hold_counter_ += hold_increment_;
      // Until the hold limit is passed the ramp stays where it was when the gate closed.
      if (hold_counter_ > hold_limit_) ramp_ = std::max(ramp_ - release_step_, 0.0f);
    }
    // Ramp 0 gives gain 0, 0.25 about 0.146, 0.5 gives 0.5 and 1 gives 1.
    x = x * (1.0f - std::cos(3.1415927f * ramp_)) / 2.0f;
  }
}

}  // namespace velx_dsp
