#pragma once

#include <cstdint>
#include <span>

namespace velx_dsp {

// Amplitude gate with a raised-cosine gain curve, applied to the detector's copy of the
// signal. It opens at once on a peak above −35 dBFS, rises over 6 ms, and once a linear
// peak follower falls below −40 dBFS holds for 100 ms and then falls back over 400 ms.
class NoiseGate {
 public:
  // Fixed settings, in dBFS and milliseconds.
  static constexpr float open_db = -35.0f;
  static constexpr float close_db = -40.0f;
  static constexpr float release_ms = 400.0f;
  static constexpr float attack_ms = 6.0f;
  static constexpr float hold_ms = 100.0f;

  // Timed for 48000 Hz, whatever the stream's rate, until re-timed.
  NoiseGate();

  // Recomputes the rate-dependent steps for `sample_rate` and clears the state; the levels
  // and the hold limit stay.
  void retime(std::uint32_t sample_rate);

  // Clears ramp, envelope, hold counter and the open flag.
  void clear_state();

  // Gates the samples in place.
  void process(std::span<float> samples);

  float open_threshold() const { return open_threshold_; }
  float close_threshold() const { return close_threshold_; }
  float hold_limit() const { return hold_limit_; }
  float release_step() const { return release_step_; }
  float attack_step() const { return attack_step_; }
  float hold_increment() const { return hold_increment_; }
  float envelope_decay() const { return envelope_decay_; }
  float ramp() const { return ramp_; }
  float envelope() const { return envelope_; }
  float hold_counter() const { return hold_counter_; }
  bool is_open() const { return open_; }

 private:
  float open_threshold_;
  float close_threshold_;
  float hold_limit_;  // seconds
  float sample_rate_ = 0.0f;
  float release_step_ = 0.0f;
  float attack_step_ = 0.0f;
  float hold_increment_ = 0.0f;  // seconds per sample
  float envelope_decay_ = 0.0f;  // subtracted from the envelope once per sample
  float ramp_ = 0.0f;
  float envelope_ = 0.0f;
  float hold_counter_ = 0.0f;  // seconds the gate has been closed
  bool open_ = false;
};

}  // namespace velx_dsp
