#pragma once

#include <cstdint>

namespace velx_dsp {

// A span of time held as whole seconds plus nanoseconds. Parameters given in seconds pass
// through it before they become hop counts, which fixes their rounding.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9

  // Rounds to the nearest nanosecond; negative and NaN give 0, values beyond the range the
  // longest duration.
  static Duration from_secs_f32(float seconds);
  // f32(secs) + f32(nanos) ÷ 1e9.
  float as_secs_f32() const;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// A duration in seconds as a hop count: round(d × sample_rate ÷ hop) in f32, with d read
// back through a Duration first; halves away from zero, saturating, negative and NaN 0.
std::uint64_t seconds_to_hops(float seconds, std::uint32_t sample_rate, std::uint64_t hop);

// The span of `frames` history entries: (frames − 1) × hop ÷ sample_rate seconds (0 for 0
// frames), the product in integers and the quotient in f32.
Duration frames_to_duration(std::uint64_t frames, std::uint32_t sample_rate, std::uint64_t hop);

}  // namespace velx_dsp
