/*
 * Converts between seconds in f32, whole nanoseconds and hop counts. seconds_to_hops sends its
 * input through a Duration and back before scaling it, while frames_to_duration turns a history
 * length into a time. Results too large for the integer type are held at its maximum.
 */
#include "velx_dsp/processors/vad/duration.h"

#include <cmath>
#include <limits>

#include "velx_dsp/saturate.h"

namespace velx_dsp {

Duration Duration::from_secs_f32(float seconds) {
  // NaN fails every ordered comparison, so the negated form catches it before the integer casts.
  if (!(seconds > 0.0f)) return {};
  // The bound is 2^64, the first value the cast to uint64 below could not represent.
  if (seconds >= 18446744073709551616.0f) return {std::numeric_limits<std::uint64_t>::max(), 999999999};
  // From 2^24 s on an f32 holds whole seconds only.
  if (seconds >= 16777216.0f) return {static_cast<std::uint64_t>(seconds), 0};
  // The product of a 24-bit and a 30-bit mantissa is exact in long double.
  const long double total_nanos = std::nearbyint(static_cast<long double>(seconds) * 1e9L);
  // Below 2^24 s the total stays under 1.7 × 10^16 and fits. 1.5 s gives 1500000000, split into 1
  // s and 500000000 ns.
  const auto whole = static_cast<std::uint64_t>(total_nanos);
  return {whole / 1000000000u, static_cast<std::uint32_t>(whole % 1000000000u)};
}

float Duration::as_secs_f32() const {
  return static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f;
}

std::uint64_t seconds_to_hops(float seconds, std::uint32_t sample_rate, std::uint64_t hop) {
  const float d = Duration::from_secs_f32(seconds).as_secs_f32();
  // 0.05 s at 48000 Hz with a hop of 480 is 2400 samples, or 5 hops.
  return saturating_u64(std::round(d * static_cast<float>(sample_rate) / static_cast<float>(hop)));
}

Duration frames_to_duration(std::uint64_t frames, std::uint32_t sample_rate, std::uint64_t hop) {
  if (frames == 0) return {};
  const std::uint64_t span = frames - 1;
  // The division detects an overflow before the product is formed, and testing hop first avoids
  // dividing by 0.
  const std::uint64_t samples =
      hop != 0 && span > std::numeric_limits<std::uint64_t>::max() / hop
          ? std::numeric_limits<std::uint64_t>::max()
          : span * hop;
  return Duration::from_secs_f32(static_cast<float>(samples) / static_cast<float>(sample_rate));
}

}  // namespace velx_dsp
