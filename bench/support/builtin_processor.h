#pragma once

// A processor of a built-in model made through the core calls as the SDK makes them for an
// Enhancer: created, initialised for a fixed frame count, with a voice-activity handle.
#include <cstdint>

#include "plugins_velora/models/embedded_models.h"
#include "velora/core.h"

namespace bench_support {

class BuiltinProcessor {
 public:
  BuiltinProcessor(plugins_velora::EnhancerModel model, uint32_t sample_rate, uint16_t channels, uint32_t frames)
      : channels_(channels), frames_(frames) {
    ok_ = processor_create(&processor_, plugins_velora::embedded_model(model).handle()) == ResultCode_Success &&
          processor_initialize(processor_, sample_rate, channels, frames, false) == ResultCode_Success &&
          vad_context_create(&vad_, processor_) == ResultCode_Success;
  }
  BuiltinProcessor(const BuiltinProcessor&) = delete;
  BuiltinProcessor& operator=(const BuiltinProcessor&) = delete;
  ~BuiltinProcessor() {
    vad_context_destroy(vad_);
    processor_destroy(processor_);
  }

  // Whether every step of the setup succeeded.
  bool ok() const { return ok_; }

  ResultCode process(float* interleaved) {
    return processor_process_interleaved(processor_, interleaved, channels_, frames_);
  }

 private:
  EnhancementProcessor* processor_ = nullptr;
  VadHandle* vad_ = nullptr;
  uint16_t channels_;
  uint32_t frames_;
  bool ok_ = false;
};

}  // namespace bench_support
