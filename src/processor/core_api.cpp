// The C-style functions of the processor and its voice-activity handles. Caller mistakes come
// back as result codes; a broken internal invariant propagates as morvex::InternalError to the
// C++ layer above, which reports it with its message.
#include <memory>
#include <utility>

#include "model_runner/model_runner.h"
#include "processor/enhancement_processor.h"
#include "velora/core.h"

using processor::ModelData;
using processor::Shared;

extern "C" {

// On success the caller owns the new processor and frees it with processor_destroy. `*out` is
// written only at the end, so a null argument or an exception leaves it as it was.
ResultCode processor_create(EnhancementProcessor** out, const ModelHandle* model) {
  if (out == nullptr || model == nullptr) return ResultCode_NullPointer;
  Shared<ModelData> data = model->model;
  // The engine is built in its own statement because the next one moves `data` away.
  auto engine = std::make_unique<model_runner::ModelRunner>(data->container);
  *out = new processor::EnhancementProcessor(std::move(data), std::move(engine));
  return ResultCode_Success;
}

// Deleting null does nothing, so a null processor is accepted here.
void processor_destroy(EnhancementProcessor* processor) { delete processor; }

ResultCode processor_initialize(EnhancementProcessor* processor, uint32_t sample_rate,
                                uint16_t num_channels, uint64_t num_frames,
                                bool allow_variable_frames) {
  if (processor == nullptr) return ResultCode_NullPointer;
  return processor->initialize(sample_rate, num_channels, num_frames, allow_variable_frames);
}

// Works in place: `audio` is both the input and the output.
ResultCode processor_process_interleaved(EnhancementProcessor* processor, float* audio,
                                         uint16_t num_channels, uint64_t num_frames) {
  if (processor == nullptr || audio == nullptr) return ResultCode_NullPointer;
  return processor->process_interleaved(audio, num_channels, num_frames);
}

ResultCode processor_process_planar(EnhancementProcessor* processor, float* const* channels,
                                    uint16_t num_channels, uint64_t num_frames) {
  // Only the array itself is checked here; process_planar checks its entries.
  if (processor == nullptr || channels == nullptr) return ResultCode_NullPointer;
  return processor->process_planar(channels, num_channels, num_frames);
}

// Creating a handle also turns detection on, so later hops run the model even at enhancement level
// 0. The handle has its own reference to the voice-activity block and does not point at the
// processor.
ResultCode vad_context_create(VadHandle** out, const EnhancementProcessor* processor) {
  if (out == nullptr || processor == nullptr) return ResultCode_NullPointer;
  *out = new processor::VadHandle{processor->enable_vad()};
  return ResultCode_Success;
}

void vad_context_destroy(VadHandle* handle) { delete handle; }

// Reports the decision of the last hop that ran the detector; between hops, or while processing is
// inactive, the value stays as it was.
ResultCode vad_context_is_speech_detected(const VadHandle* handle, bool* out) {
  if (handle == nullptr || out == nullptr) return ResultCode_NullPointer;
  *out = handle->shared->speech_detected;
  return ResultCode_Success;
}

ResultCode vad_context_set_parameter(const VadHandle* handle, VadParameter parameter,
                                     float value) {
  if (handle == nullptr) return ResultCode_NullPointer;
  // The processor reads the detector settings at the start of a process call, so a change made
  // here reaches the detector then.
  return handle->shared->set_parameter(parameter, value);
}

}  // extern "C"
