/*
 * Checks a voice-activity setting and stores it: the switch picks the field and its bounds, and
 * one shared test guards the single write, so a refused value leaves the old one in place.
 */
#include "processor/shared_blocks.h"

namespace processor {

ResultCode VadShared::set_parameter(VadParameter parameter, float value) {
  float* field = nullptr;
  float highest = 0.0f;
  float lowest = 0.0f;
  switch (parameter) {
    case VadParameter_SpeechHoldDuration:
      field = &speech_hold_duration;
      // The bound is read from the block, so it follows the current maximum: at the default 0.05 a
      // value of 0.06 is refused.
      highest = max_speech_hold_duration;
      break;
    case VadParameter_Sensitivity:
      field = &sensitivity;
      lowest = 1.0f;
      highest = 15.0f;
      break;
    case VadParameter_MinimumSpeechDuration:
      field = &minimum_speech_duration;
      highest = 1.0f;
      break;
    default:
      return ResultCode_ParameterOutOfRange;
  }
  // Written so that NaN fails the test.
  if (!(value >= lowest && value <= highest)) return ResultCode_ParameterOutOfRange;
  *field = value;
  return ResultCode_Success;
}

}  // namespace processor
