/*
 * Checks the chain that decides when audio passes: durations turned into hops, a voice detector
 * working hop by hop, a noise gate working sample by sample, and a speech gate that joins a
 * detector to a smoothed gain. The detector and both gates keep state between calls, so the tests
 * feed them in a set order and read the state after each step. Loud and quiet hops are constant
 * levels, which lets the expected windows, ramps and gains be worked out by hand.
 */
#include "velx_dsp/processors/vad/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "velx_dsp/processors/vad/duration.h"
#include "velx_dsp/processors/vad/noise_gate.h"
#include "velx_dsp/processors/vad/speech_gate.h"

namespace {

using velx_dsp::Duration;
using velx_dsp::NoiseGate;
using velx_dsp::SpeechGate;
using velx_dsp::Vad;

// A duration and the whole number of hops it should become at the given rate and hop length.
struct HopsCase {
  float seconds;
  std::uint32_t sample_rate;
  std::uint64_t hop;
  std::uint64_t hops;
  friend std::ostream& operator<<(std::ostream& os, const HopsCase& c) {
    return os << c.seconds << " s at " << c.sample_rate << " Hz, hop " << c.hop;
  }
};

TEST(SecondsToHops, RoundsHalvesAwayAndClamps) {
  // The quotient is seconds × rate / hop: 0.005 × 48000 / 480 = 0.5 rounds up to 1. Negative and
  // NaN durations give 0, and 1e30 s saturates at the largest 64-bit value instead of wrapping.
  const HopsCase cases[] = {
      {0.05f, 48000, 480, 5},         {0.2f, 48000, 480, 20},
      {0.2f, 44100, 441, 20},         {0.2f, 16000, 160, 20},
      {0.03f, 48000, 480, 3},         {0.005f, 48000, 480, 1},  // exactly half a hop
      {0.0f, 48000, 480, 0},          {-1.0f, 48000, 480, 0},
      {std::nanf(""), 48000, 480, 0}, {1e30f, 48000, 480, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const HopsCase& c : cases) {
    EXPECT_EQ(velx_dsp::seconds_to_hops(c.seconds, c.sample_rate, c.hop), c.hops) << c;
  }
}

TEST(Duration, HoldsWholeSecondsAndRoundedNanoseconds) {
  EXPECT_EQ(Duration::from_secs_f32(1.5f), (Duration{1, 500000000}));
  // f32(0.2) is 0.20000000298…, which rounds to 200000003 ns.
  EXPECT_EQ(Duration::from_secs_f32(0.2f), (Duration{0, 200000003}));
  EXPECT_EQ(Duration::from_secs_f32(-0.5f), Duration{});

  // 20 hops of 10 ms: the longest speech hold.
  EXPECT_EQ(velx_dsp::frames_to_duration(21, 48000, 480).as_secs_f32(), 0.2f);
  EXPECT_EQ(velx_dsp::frames_to_duration(21, 44100, 441).as_secs_f32(), 0.2f);
  // The first frame adds no time, so 21 frames span 20 hops. A count of 0 must give zero as well,
  // not wrap below it.
  EXPECT_EQ(velx_dsp::frames_to_duration(0, 48000, 480), Duration{});
  EXPECT_EQ(velx_dsp::frames_to_duration(1, 48000, 480), Duration{});
}

// One hop of 480 samples at a constant level.
std::vector<float> hop_at(float level) { return std::vector<float>(480, level); }
const std::vector<float> kLoud = hop_at(0.01f);  // energy 0.048
const std::vector<float> kQuiet = hop_at(0.0f);

TEST(Vad, DefaultsGiveSixHopWindow) {
  const Vad vad(48000, 480, 0.05f, 0.0f, 6.0f);
  // The window is the hold time in hops plus one: 0.05 s is 5 hops, so 6. The last constructor
  // argument is a negative power of ten, so 6 gives a threshold of 1e-6.
  EXPECT_EQ(vad.window(), 6u);
  EXPECT_EQ(vad.half_window(), 3u);
  EXPECT_EQ(vad.min_speech_frames(), 0u);
  EXPECT_EQ(vad.threshold(), 1e-6f);
  EXPECT_FALSE(vad.speech());

  EXPECT_EQ(Vad(48000, 480, 0.0f, 0.0f, 6.0f).window(), 1u);
  // Half of 1 would round down to 0; the floor of 1 makes a quiet hop need at least one loud entry
  // to keep speech.
  EXPECT_EQ(Vad(48000, 480, 0.0f, 0.0f, 6.0f).half_window(), 1u);
  EXPECT_EQ(Vad(48000, 480, 0.2f, 0.0f, 6.0f).window(), 21u);
  // 1 s would be 100 hops, but the hold is capped at 20, the same window as 0.2 s.
  EXPECT_EQ(Vad(48000, 480, 1.0f, 0.0f, 6.0f).window(), 21u);
  EXPECT_EQ(Vad(48000, 480, 0.2f, 0.0f, 6.0f).half_window(), 10u);
}

TEST(Vad, QuietHopsKeepSpeechWhileHalfTheWindowWasLoud) {
  Vad vad(48000, 480, 0.05f, 0.0f, 6.0f);
  vad.update(kLoud);
  EXPECT_TRUE(vad.speech());  // one loud hop is enough with no minimum
  for (int i = 0; i < 30; ++i) vad.update(kLoud);
  // After three quiet hops the window of 6 still holds 3 loud ones, equal to half_window; a fourth
  // leaves 2 and speech ends.
  for (int quiet = 1; quiet <= 3; ++quiet) {
    vad.update(kQuiet);
    EXPECT_TRUE(vad.speech()) << "quiet hop " << quiet;
  }
  vad.update(kQuiet);
  EXPECT_FALSE(vad.speech());
  EXPECT_EQ(vad.run(), 0u);

  // With a window of 1 a quiet hop ends speech at once.
  Vad short_hold(48000, 480, 0.0f, 0.0f, 6.0f);
  for (int i = 0; i < 5; ++i) short_hold.update(kLoud);
  EXPECT_TRUE(short_hold.speech());
  short_hold.update(kQuiet);
  EXPECT_FALSE(short_hold.speech());
}

TEST(Vad, MinimumDurationNeedsThatManyLoudHopsInARow) {
  Vad vad(48000, 480, 0.05f, 0.03f, 6.0f);
  ASSERT_EQ(vad.min_speech_frames(), 3u);
  vad.update(kLoud);
  vad.update(kLoud);
  EXPECT_FALSE(vad.speech());
  vad.update(kLoud);
  EXPECT_TRUE(vad.speech());
  // A quiet hop breaks the run; the next loud hop counts from one again, although the
  // history alone would keep speech through a quiet hop.
  vad.update(kQuiet);
  EXPECT_TRUE(vad.speech());
  vad.update(kLoud);
  // A loud hop is judged by the current run, here 1 against a minimum of 3, while a quiet hop is
  // judged by the history. That is how speech can outlast a quiet hop and then end on a loud one.
  EXPECT_FALSE(vad.speech());
  EXPECT_EQ(vad.run(), 1u);
}

TEST(Vad, LoudIsStrictlyAboveTheThresholdAndNaNIsQuiet) {
  Vad vad(48000, 1, 0.0f, 0.0f, 0.0f);  // threshold 10^0 = 1
  // With a hop of one sample the energy is its square: 1.0 gives exactly the threshold and stays
  // quiet, 1.5 gives 2.25.
  vad.update(std::vector<float>{1.0f});
  EXPECT_FALSE(vad.speech());
  vad.update(std::vector<float>{1.5f});
  EXPECT_TRUE(vad.speech());
  // Comparisons with NaN are false, so the hop counts as quiet, and the window of 1 ends speech at
  // once.
  vad.update(std::vector<float>{std::nanf("")});
  EXPECT_FALSE(vad.speech());
}

TEST(Vad, RefreshClearsTheHistoryOnlyWhenTheWindowChanges) {
  Vad vad(48000, 480, 0.05f, 0.0f, 6.0f);
  for (int i = 0; i < 4; ++i) vad.update(kLoud);
  const std::uint64_t position = vad.position();

  // The hold time is unchanged, so position and run survive even though the minimum and the
  // threshold are replaced.
  vad.refresh(0.05f, 0.03f, 3.0f);
  EXPECT_EQ(vad.position(), position);
  EXPECT_EQ(vad.run(), 4u);
  EXPECT_EQ(vad.min_speech_frames(), 3u);
  EXPECT_EQ(vad.threshold(), 1e-3f);

  vad.refresh(0.1f, 0.0f, 6.0f);
  EXPECT_EQ(vad.window(), 11u);
  EXPECT_EQ(vad.half_window(), 5u);
  EXPECT_EQ(vad.position(), 0u);
  EXPECT_EQ(vad.run(), 0u);
  EXPECT_TRUE(vad.speech());  // the decision survives
  vad.update(kQuiet);
  EXPECT_FALSE(vad.speech());  // no loud entry is left in the history

  // Re-timing clears the state too, and keeps the decision.
  vad.update(kLoud);
  // A hop lasts 10 ms before and after, so 0.1 s is 10 hops either way. The state is cleared all
  // the same, unlike in refresh, where an equal window keeps it.
  vad.retime(16000, 160);
  EXPECT_EQ(vad.run(), 0u);
  EXPECT_EQ(vad.position(), 0u);
  EXPECT_TRUE(vad.speech());
}

TEST(Vad, UpdateAndRefreshAllocateNothing) {
  Vad vad(48000, 480, 0.05f, 0.0f, 6.0f);
  test_support::AllocationScope scope;
  for (int i = 0; i < 10; ++i) {
    // The hold alternates between 0.05 s and 0.06 s, so the window switches between 6 and 7 and
    // the path that clears the history is measured too.
    vad.refresh(0.05f + 0.01f * (i % 2), 0.0f, 6.0f);
    vad.update(i % 3 ? kLoud : kQuiet);
  }
  EXPECT_EQ(scope.count(), 0u);
}

TEST(NoiseGate, DerivedValuesAt48kHz) {
  NoiseGate gate;
  EXPECT_NEAR(gate.open_threshold(), 0.017782794f, 1e-9f);
  EXPECT_EQ(gate.close_threshold(), 0.01f);
  EXPECT_NEAR(gate.hold_limit(), 0.1f, 1e-8f);
  // The steps are gain per sample: 400 ms of release is 19200 samples and 6 ms of attack is 288.
  // The hold increment is in seconds per sample.
  EXPECT_EQ(gate.release_step(), 1.0f / 19200.0f);
  EXPECT_EQ(gate.attack_step(), 1.0f / 288.0f);
  EXPECT_EQ(gate.hold_increment(), 1.0f / 48000.0f);
  // This is 1/128, a power of two, so repeated subtraction stays exact in float over the short
  // runs tested here.
  EXPECT_EQ(gate.envelope_decay(), 0.0078125f);

  // Other rates need not land on round f32 values: within a few ulps of the exact ones.
  gate.retime(16000);
  EXPECT_FLOAT_EQ(gate.attack_step(), 1.0f / 96.0f);
  EXPECT_FLOAT_EQ(gate.release_step(), 1.0f / 6400.0f);
  EXPECT_EQ(gate.hold_increment(), 1.0f / 16000.0f);
  EXPECT_FLOAT_EQ(gate.envelope_decay(), 5.0f * 75.0f / 16000.0f);
  // The thresholds are levels, not times, so a new rate leaves them alone.
  EXPECT_NEAR(gate.open_threshold(), 0.017782794f, 1e-9f);
}

// Index of the first sample, from `from` on, at which `ramp` satisfies `pred`.
template <class Pred>
std::size_t first_index(const std::vector<float>& ramp, std::size_t from, Pred pred) {
  for (std::size_t i = from; i < ramp.size(); ++i) {
    if (pred(ramp[i])) return i;
  }
  // Without a match the result is one past the last index, which the callers' range checks reject.
  return ramp.size();
}

TEST(NoiseGate, OpenAttackHoldAndReleaseAt48kHz) {
  NoiseGate gate;
  // The attack, 4800 samples of hold and 19200 of release end near index 26010, so 30000 samples
  // leave room to see the gate shut.
  constexpr std::size_t loud = 2000, total = 30000;
  std::vector<float> input(total, 0.0f);
  std::fill(input.begin(), input.begin() + loud, 0.1f);
  std::vector<float> ramp(total), output(total);
  std::vector<bool> open(total);
  for (std::size_t i = 0; i < total; ++i) {
    float sample = input[i];
    // One sample per call, changed in place, so that ramp and state can be recorded after each.
    gate.process(std::span<float>(&sample, 1));
    ramp[i] = gate.ramp();
    open[i] = gate.is_open();
    output[i] = sample;
  }
  EXPECT_TRUE(open[0]);  // opens at the first sample above −35 dB
  // Full gain after about 6 ms (288 samples), and then the sample passes unchanged.
  const std::size_t full = first_index(ramp, 0, [](float r) { return r == 1.0f; });
  // The range allows for rounding in about 288 additions of a step that float cannot hold exactly.
  EXPECT_GE(full, 285u);
  EXPECT_LE(full, 290u);
  EXPECT_LT(output[100], 0.1f);
  EXPECT_EQ(output[loud - 1], 0.1f);

  // The envelope falls below −40 dB on the eleventh zero sample.
  EXPECT_TRUE(open[loud + 9]);
  EXPECT_FALSE(open[loud + 10]);
  const std::size_t closed = loud + 10;
  // 100 ms (4800 samples) of hold, then 400 ms (19200 samples) of release.
  const std::size_t release = first_index(ramp, closed, [](float r) { return r < 1.0f; });
  EXPECT_NEAR(static_cast<double>(release - closed), 4800.0, 3.0);
  const std::size_t shut = first_index(ramp, release, [](float r) { return r == 0.0f; });
  EXPECT_NEAR(static_cast<double>(shut - release), 19200.0, 3.0);

  // Re-opening needs another peak.
  float quiet = 0.015f;
  // 0.015 is below the opening threshold of about 0.0178, so the gate stays shut and the zero ramp
  // silences the sample.
  gate.process(std::span<float>(&quiet, 1));
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(quiet, 0.0f);
}

TEST(NoiseGate, NaNDoesNotRaiseTheEnvelopeAndBlocksAllocateNothing) {
  NoiseGate gate;
  std::vector<float> block(480, std::nanf(""));
  test_support::AllocationScope scope;
  gate.process(block);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_FALSE(gate.is_open());
  // NaN leaves the envelope as it was and only the decay applies: 480 / 128 = 3.75 below zero,
  // with no floor at 0.
  EXPECT_EQ(gate.envelope(), -480 * 0.0078125f);
  gate.clear_state();
  EXPECT_EQ(gate.envelope(), 0.0f);
}

TEST(SpeechGate, BlendsWithTheDryMonoAndSmoothsTheGain) {
  SpeechGate gate(48000, 480, 0.25f);
  EXPECT_EQ(gate.smoothing_samples(), 1440);
  EXPECT_EQ(gate.vad().window(), 6u);
  EXPECT_EQ(gate.vad().threshold(), 1e-6f);

  blockweave::SequentialBlock enhanced(1, 480), scratch(1, 480);
  blockweave::PlanarBlock work(2, 480);
  std::fill(enhanced.data().begin(), enhanced.data().end(), 0.2f);
  std::fill(work.channel(0).begin(), work.channel(0).end(), 0.4f);
  std::fill(work.channel(1).begin(), work.channel(1).end(), 0.8f);

  test_support::AllocationScope scope;
  gate.run(enhanced, work, scratch);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(scratch.channel(0)[0], 0.6f);  // the dry mono
  EXPECT_EQ(gate.target(), 1.0f);
  // Smoothing covers 0.03 s, or 1440 samples, and one run uses up a hop of it, leaving 960.
  EXPECT_EQ(gate.remaining(), 1440 - 480);
  // Blend 0.2 × 0.25 + 0.6 × 0.75, gain g ← g·c + (1 − c) toward 1.
  double gain = 0.0;
  // Chosen so that the distance to the target shrinks to 1% over 1440 samples. After these 480 the
  // gain is about 0.785.
  const double coeff = std::pow(0.01, 1.0 / 1440.0);
  for (std::size_t i = 0; i < 480; ++i) {
    gain = gain * coeff + (1.0 - coeff);
    // The blend is 0.05 + 0.45 = 0.5 before the gain is applied.
    ASSERT_NEAR(enhanced.channel(0)[i], 0.5 * gain, 1e-5) << i;
  }

  gate.clear_state();
  EXPECT_EQ(gate.gain(), 0.0f);
  EXPECT_EQ(gate.remaining(), 0);
  EXPECT_EQ(gate.vad().run(), 0u);
}

TEST(SpeechGate, ShortSmoothingReachesTheTargetExactly) {
  SpeechGate gate(100, 8, 1.0f);  // smoothing of round(0.03 × 100) = 3 samples
  ASSERT_EQ(gate.smoothing_samples(), 3);
  blockweave::SequentialBlock enhanced(1, 8), scratch(1, 8);
  blockweave::PlanarBlock work(1, 8);
  std::fill(enhanced.data().begin(), enhanced.data().end(), 0.5f);
  gate.run(enhanced, work, scratch);
  // At index 1 the gain is 1 − 0.01^(2/3), about 0.954. The formula alone would give 0.99 at index
  // 2, so the exact 0.5 from there on shows that the last smoothing step lands on the target.
  EXPECT_LT(enhanced.channel(0)[1], 0.5f);
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(enhanced.channel(0)[i], 0.5f) << i;
  EXPECT_EQ(gate.gain(), 1.0f);
  EXPECT_EQ(gate.remaining(), 0);

  // One sample short of the hop: run demands equal lengths and reports both.
  blockweave::SequentialBlock short_scratch(1, 7);
  EXPECT_EQ(test_support::stop_message([&] { gate.run(enhanced, work, short_scratch); }),
            "assertion `left == right` failed\n  left: 8\n right: 7");
}

}  // namespace
