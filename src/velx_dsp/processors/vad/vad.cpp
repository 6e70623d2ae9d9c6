/*
 * Decides hop by hop whether speech is present, from the hop's energy and a memory of recent hops.
 * update writes each hop's loudness into a circular history of window_ entries; the run of loud
 * hops governs the start of speech, and the count of loud entries governs how long it lingers. The
 * lengths come from settings in seconds, converted with the current rate and hop.
 */
#include "velx_dsp/processors/vad/vad.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velx_dsp/processors/vad/duration.h"

namespace velx_dsp {

Vad::Vad(std::uint32_t sample_rate, std::uint64_t hop, float speech_hold_duration,
         float minimum_speech_duration, float sensitivity)
    : hop_(hop), sample_rate_(sample_rate) {
  set_window(window_for(speech_hold_duration));
  set_minimum_and_threshold(minimum_speech_duration, sensitivity);
}

void Vad::retime(std::uint32_t sample_rate, std::uint64_t hop) {
  // The window and the minimum keep their old hop counts until refresh converts the durations at
  // the new rate.
  sample_rate_ = sample_rate;
  hop_ = hop;
  clear_state();
}

void Vad::refresh(float speech_hold_duration, float minimum_speech_duration, float sensitivity) {
  const std::uint64_t window = window_for(speech_hold_duration);
  // Only a real change clears the state, so repeated refreshes with the same hold keep the run and
  // history.
  if (window != window_) {
    set_window(window);
    clear_state();
  }
  set_minimum_and_threshold(minimum_speech_duration, sensitivity);
}

void Vad::clear_state() {
  position_ = 0;
  run_ = 0;
  history_.fill(false);
}

void Vad::update(std::span<const float> samples) {
  // window_ lies between 1 and VAD_HISTORY_LEN, so the modulo is defined and the index stays
  // inside the array.
  position_ = (position_ + 1) % window_;
  float energy = 0.0f;
  for (float x : samples) energy = energy + x * x;
  const bool loud = energy > threshold_;  // NaN is not loud
  history_[position_] = loud;
  if (loud) {
    // Stopping at the maximum keeps a wrap to 0 from ending speech.
    if (run_ != std::numeric_limits<std::uint64_t>::max()) ++run_;
    speech_ = run_ >= min_speech_frames_;
  } else {
    run_ = 0;
    // Entries at or above the window are clear: a change of window clears the history.
    const auto loud_entries = static_cast<std::uint64_t>(std::count(history_.begin(), history_.end(), true));
    // With a window of 6 full of loud hops, three quiet hops still count as speech (3 loud left,
    // half window 3) and the fourth does not.
    speech_ = loud_entries >= half_window_;
  }
}

std::uint64_t Vad::window_for(float speech_hold_duration) const {
  const std::uint64_t hops = seconds_to_hops(speech_hold_duration, sample_rate_, hop_);
  // Comparing before adding 1 keeps a saturated hop count from wrapping to 0.
  return hops >= VAD_HISTORY_LEN - 1 ? VAD_HISTORY_LEN : hops + 1;
}

void Vad::set_window(std::uint64_t window) {
  window_ = window;
  // A window of 1 would halve to 0, and every quiet hop would then pass as speech.
  half_window_ = std::max<std::uint64_t>(window / 2, 1);
}

void Vad::set_minimum_and_threshold(float minimum_speech_duration, float sensitivity) {
  min_speech_frames_ = seconds_to_hops(minimum_speech_duration, sample_rate_, hop_);
  threshold_ = std::pow(10.0f, -sensitivity);
}

}  // namespace velx_dsp
