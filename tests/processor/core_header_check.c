/* Compiled as C: the core header must stand alone in a C translation unit. */
#include "velora/core.h"

#include <stddef.h> /* NULL */

/* The codes as a C caller sees them, in the order of the table they are checked against. */
const ResultCode core_header_result_codes[] = {
    ResultCode_Success,           ResultCode_NullPointer,
    ResultCode_ParameterOutOfRange, ResultCode_ModelNotInitialized,
    ResultCode_AudioConfigUnsupported, ResultCode_AudioConfigMismatch,
    ResultCode_Internal,          ResultCode_ParameterFixed,
    ResultCode_ModelInvalid,      ResultCode_ModelVersionUnsupported,
    ResultCode_ModelFilePathInvalid, ResultCode_FileSystemError,
    ResultCode_ModelDataUnaligned};
const VadParameter core_header_vad_parameters[] = {VadParameter_SpeechHoldDuration,
                                                   VadParameter_Sensitivity,
                                                   VadParameter_MinimumSpeechDuration};
const unsigned core_header_result_code_size = sizeof(ResultCode);
const unsigned core_header_vad_parameter_size = sizeof(VadParameter);

/* Calls every function with null arguments, the way a C caller would spell them; returns the
 * number of calls that did not answer NullPointer (destroy functions must simply return). */
int core_header_null_calls_failing(void) {
  int failing = 0;
  ModelHandle* model = NULL;
  EnhancementProcessor* processor = NULL;
  VadHandle* vad = NULL;
  bool flag = false;
  float sample = 0.0f;
  float* channels[1] = {&sample};
  failing += model_create_from_buffer(NULL, NULL, 0) != ResultCode_NullPointer;
  failing += model_create_from_buffer(&model, NULL, 0) != ResultCode_NullPointer;
  failing += processor_create(&processor, NULL) != ResultCode_NullPointer;
  failing += processor_create(NULL, model) != ResultCode_NullPointer;
  failing += processor_initialize(NULL, 48000, 1, 480, false) != ResultCode_NullPointer;
  failing += processor_process_interleaved(NULL, &sample, 1, 1) != ResultCode_NullPointer;
  failing += processor_process_planar(NULL, channels, 1, 1) != ResultCode_NullPointer;
  failing += vad_context_create(&vad, NULL) != ResultCode_NullPointer;
  failing += vad_context_create(NULL, processor) != ResultCode_NullPointer;
  failing += vad_context_is_speech_detected(NULL, &flag) != ResultCode_NullPointer;
  failing += vad_context_set_parameter(NULL, VadParameter_Sensitivity, 6.0f) !=
             ResultCode_NullPointer;
  processor_destroy(NULL);
  vad_context_destroy(NULL);
  failing += model != NULL || processor != NULL || vad != NULL;
  return failing;
}
