#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velx_dsp {

// History entries of the detector: one more than the longest hold of 20 hops.
inline constexpr std::size_t VAD_HISTORY_LEN = 21;

// Energy detector over hops. A hop is loud when the sum of its squared samples exceeds the
// threshold. A loud hop is speech once it ends a run of at least min_speech_frames loud
// hops; a quiet hop keeps speech while at least half the window (itself included) was loud.
class Vad {
 public:
  Vad() = default;
  // Configured from a hold and a minimum duration in seconds and a sensitivity (threshold
  // 10^−sensitivity), at `sample_rate` and `hop`, with every state field cleared.
  Vad(std::uint32_t sample_rate, std::uint64_t hop, float speech_hold_duration,
      float minimum_speech_duration, float sensitivity);

  // Takes a new rate and hop and clears position, run and history; the decision stays.
  void retime(std::uint32_t sample_rate, std::uint64_t hop);

  // Re-reads the settings. A window that differs from the current one is taken with its
  // half window and clears position, run and history; the minimum and the threshold are
  // always taken.
  void refresh(float speech_hold_duration, float minimum_speech_duration, float sensitivity);

  // Clears position, run and history; the decision stays.
  void clear_state();

  // One hop into the detector.
  void update(std::span<const float> samples);

  bool speech() const { return speech_; }
  std::uint64_t window() const { return window_; }
  std::uint64_t half_window() const { return half_window_; }
  std::uint64_t min_speech_frames() const { return min_speech_frames_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t run() const { return run_; }
  float threshold() const { return threshold_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint64_t hop() const { return hop_; }

 private:
  std::uint64_t window_for(float speech_hold_duration) const;
  void set_window(std::uint64_t window);
  void set_minimum_and_threshold(float minimum_speech_duration, float sensitivity);

  std::uint64_t position_ = 0;
  std::uint64_t window_ = 1;
  std::uint64_t min_speech_frames_ = 0;
  std::uint64_t half_window_ = 1;
  std::uint64_t run_ = 0;
  std::uint64_t hop_ = 1;
  float threshold_ = 0.0f;
  std::uint32_t sample_rate_ = 0;
  std::array<bool, VAD_HISTORY_LEN> history_{};
  bool speech_ = false;
};

}  // namespace velx_dsp
