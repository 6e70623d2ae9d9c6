/* Compiled as C: the core header must stand alone in a C translation unit. */
#include "velora/core.h"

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
