/*
 * Each function tests the range before it casts, because in C++ converting a float whose truncated
 * value does not fit the integer type is undefined behaviour.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velx_dsp {

// Float-to-integer conversions that saturate at the target's range, NaN giving 0.

inline std::uint64_t saturating_u64(float value) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // returns here.
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

inline std::int64_t saturating_i64(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  // −2^63 is itself representable, so only values below it are clamped.
  if (value < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

inline std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace velx_dsp
