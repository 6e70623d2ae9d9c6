/*
 * Velora core: the C-style interface of the speech-enhancement processor.
 *
 * Objects
 *   ModelHandle           a parsed model container, made by model_create_from_buffer.
 *   EnhancementProcessor  one audio stream's processor, made from a model handle.
 *   VadHandle             a voice-activity handle of one processor; may outlive it.
 *
 * Calling order: model_create_from_buffer, processor_create, processor_initialize (once or
 * more), any number of process and voice-activity calls, processor_destroy. Every function
 * except the two destroy functions returns a ResultCode; created objects come back through an
 * out-parameter, which is written only on ResultCode_Success.
 *
 * Errors. Every pointer argument is checked first; a null one gives ResultCode_NullPointer and
 * changes nothing. Every other mistake of the caller (a refused configuration, a wrong frame
 * count, a parameter out of range) comes back as a result code. A broken internal invariant
 * (for example a ring that overflows although initialisation sized it) is not a result code:
 * it propagates out of the function as the C++ exception morvex::InternalError, whose what()
 * carries the message. These functions are meant to be called from the C++ SDK layer compiled
 * into the same library, which catches that exception and reports it with its message; a
 * caller in C must not reach such a failure, which means only keeping the documented contracts
 * (notably the channel count of process calls, see below).
 *
 * Threads. No function takes a lock or starts a thread. Model handles are read-only after
 * creation: processors may be created from one handle, used and destroyed on several threads
 * at once (reference counts change atomically). One processor, together with its voice-activity
 * handles, must be used by one thread at a time: the caller serialises every call that names
 * it, its handles included.
 *
 * Memory. The process calls allocate nothing; everything they need is sized by
 * processor_initialize.
 */
#ifndef VELORA_CORE_H
#define VELORA_CORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
namespace processor {
struct ModelHandle;
class EnhancementProcessor;
struct VadHandle;
}  // namespace processor
typedef processor::ModelHandle ModelHandle;
typedef processor::EnhancementProcessor EnhancementProcessor;
typedef processor::VadHandle VadHandle;
extern "C" {
#else
typedef struct ModelHandle ModelHandle;
typedef struct EnhancementProcessor EnhancementProcessor;
typedef struct VadHandle VadHandle;
#endif

/* Result of every function except the destroy functions. */
typedef int32_t ResultCode;
enum {
  ResultCode_Success = 0,
  ResultCode_NullPointer = 1,
  ResultCode_ParameterOutOfRange = 2,
  ResultCode_ModelNotInitialized = 3,
  ResultCode_AudioConfigUnsupported = 4,
  ResultCode_AudioConfigMismatch = 5,
  ResultCode_Internal = 7,        /* reserved: no function returns it */
  ResultCode_ParameterFixed = 8,  /* reserved: no function returns it */
  ResultCode_ModelInvalid = 100,
  ResultCode_ModelVersionUnsupported = 101,
  ResultCode_ModelFilePathInvalid = 102, /* reserved: no function returns it */
  ResultCode_FileSystemError = 103,      /* reserved: no function returns it */
  ResultCode_ModelDataUnaligned = 104
};

/* Voice-activity parameter ids of vad_context_set_parameter. All bounds are inclusive. */
typedef uint32_t VadParameter;
enum {
  /* Seconds a quiet stretch keeps speech alive: 0 to the maximum hold, which is 0.05 s before
   * the processor is initialised and the duration of 20 hops (about 0.2 s) afterwards. */
  VadParameter_SpeechHoldDuration = 0,
  /* 1 to 15: a hop is loud when its energy exceeds 10^-sensitivity. */
  VadParameter_Sensitivity = 1,
  /* Seconds of consecutive loud hops before they count as speech: 0 to 1. */
  VadParameter_MinimumSpeechDuration = 2
};

/*
 * Parses a model container in place and returns a handle to it in *out.
 *   bytes, length: the container. It must start at a multiple of 64 bytes and stay valid and
 *     unchanged at its address for the rest of the process: the handle and every processor made
 *     from it use the weights where they lie. Nothing is copied except the model name.
 * Results: Success; NullPointer (out or bytes null; length is not checked then);
 *   ModelDataUnaligned (bytes not at a multiple of 64); ModelVersionUnsupported;
 *   ModelInvalid (any other fault of the container, or a model name holding a zero byte).
 * Ownership: the handle is never released; it lasts until the process ends.
 * Threads: may run on several threads at once.
 */
ResultCode model_create_from_buffer(ModelHandle** out, const uint8_t* bytes, uint64_t length);

/*
 * Creates an uninitialised processor for the model of `model` and returns it in *out. The
 * processor holds its own reference to the model and its own inference engine, state and
 * buffers; processors made from one handle share only the read-only model.
 * Results: Success; NullPointer (out or model null; no reference is taken).
 * Ownership: the caller releases the processor with processor_destroy.
 * Threads: may run on several threads at once for one model handle.
 */
ResultCode processor_create(EnhancementProcessor** out, const ModelHandle* model);

/*
 * Releases a processor and its reference to the model. A null processor does nothing. Its
 * voice-activity handles stay valid (they keep the last speech flag) until destroyed.
 */
void processor_destroy(EnhancementProcessor* processor);

/*
 * Fits the processor to a host configuration, discarding any previous one and all buffered
 * audio, and clearing the engine's recurrent state.
 *   sample_rate: 8000 to 192000 Hz.
 *   num_channels: channels of every later process call, at least 1. Together with num_frames
 *     it sizes the processor's buffers, which may hold at most 2^27 samples (512 MiB; 10 ms frames
 *     at 48 kHz take some 6,000 samples per channel, so about 20,000 channels fit); larger
 *     configurations are refused.
 *   num_frames: frames per channel of every later process call, from 1 to 10 seconds of audio
 *     at sample_rate (larger counts are refused so that a mistaken count cannot exhaust
 *     memory). With allow_variable_frames, calls may carry any count up to num_frames, at the
 *     cost of one more hop of delay.
 * Results: Success; NullPointer; AudioConfigUnsupported (the processor is then uninitialised
 *   and refuses audio until a later call succeeds).
 * Settings made through voice-activity handles and the speech flag survive.
 */
ResultCode processor_initialize(EnhancementProcessor* processor, uint32_t sample_rate,
                                uint16_t num_channels, uint64_t num_frames,
                                bool allow_variable_frames);

/*
 * Enhances one interleaved frame in place. `audio` holds num_frames x num_channels samples;
 * the sample of frame f and channel c is at index f x num_channels + c. The output is the input
 * delayed by the processor's fixed output delay, blended with the enhanced signal.
 *   num_channels: must be the count given to processor_initialize (not checked; channels
 *     beyond the initialised count are left as they were).
 *   num_frames: equal to the initialised count, or with variable frame counts at most it.
 * Results: Success; NullPointer (processor or audio null; buffer untouched);
 *   ModelNotInitialized (no successful processor_initialize; buffer untouched);
 *   AudioConfigMismatch (frame count not allowed; the whole buffer is set to zeros).
 * Threads: the caller serialises all calls on one processor and its handles.
 */
ResultCode processor_process_interleaved(EnhancementProcessor* processor, float* audio,
                                         uint16_t num_channels, uint64_t num_frames);

/*
 * As processor_process_interleaved, for planar audio: `channels` points at num_channels
 * pointers (at most 16), each to num_frames samples of one channel, changed in place.
 * Results: as processor_process_interleaved; NullPointer also when any of the num_channels
 *   channel pointers is null. More than 16 channels is a broken contract and propagates as an
 *   internal failure ("num_channels exceeds MAX_CHANNELS").
 */
ResultCode processor_process_planar(EnhancementProcessor* processor, float* const* channels,
                                    uint16_t num_channels, uint64_t num_frames);

/*
 * Creates a voice-activity handle of `processor`. From then on the processor runs its engine
 * and its detector on every hop, even at enhancement level 0, for the rest of its life.
 * Results: Success; NullPointer (out or processor null).
 * Ownership: the caller releases the handle with vad_context_destroy; it may outlive the
 *   processor.
 */
ResultCode vad_context_create(VadHandle** out, const EnhancementProcessor* processor);

/* Releases a voice-activity handle. A null handle does nothing. */
void vad_context_destroy(VadHandle* handle);

/*
 * *out = whether the last hop that went through the enhancement path held speech (false until
 * one has). After the processor is destroyed it keeps answering the last flag.
 * Results: Success; NullPointer (handle or out null).
 */
ResultCode vad_context_is_speech_detected(const VadHandle* handle, bool* out);

/*
 * Sets a voice-activity parameter; it takes effect at the start of the next process call.
 * Results: Success; NullPointer (handle null); ParameterOutOfRange (value outside the range of
 *   the parameter, NaN, or an unknown parameter id; nothing is stored).
 */
ResultCode vad_context_set_parameter(const VadHandle* handle, VadParameter parameter, float value);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VELORA_CORE_H */
