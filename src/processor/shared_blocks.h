#pragma once

#include <cstdint>

#include "velora/core.h"

namespace processor {

// A processor's settings, read afresh at the start of every process call. The processor holds
// the only reference.
struct ProcessorParams {
  std::uint64_t output_delay = 0;  // published: input-to-output delay in samples
  float enhancement_level = 1.0f;  // 0 = dry only, 1 = enhanced only
  float voice_gain = 1.0f;         // linear gain of the enhanced signal
  bool reset_request = false;      // served (and cleared) by the next process call
  bool bypass = false;             // acts as level 0
};

// Voice-activity settings in, the speech flag out; shared by a processor and its handles.
// Durations in seconds. Fields are plain: the caller serialises handle calls with the
// processor's process calls.
struct VadShared {
  float max_speech_hold_duration = 0.05f;  // upper bound of the hold; 20 hops once initialised
  float speech_hold_duration = 0.05f;
  float minimum_speech_duration = 0.0f;
  float sensitivity = 6.0f;  // energy threshold 10^-sensitivity
  bool enabled = false;      // set by the first handle, never cleared
  bool speech_detected = false;

  // Stores `value` when it lies in the parameter's inclusive range; NaN, values outside it and
  // unknown ids store nothing and give ParameterOutOfRange.
  ResultCode set_parameter(VadParameter parameter, float value);
};

}  // namespace processor
