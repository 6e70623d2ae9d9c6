/*
 * Owns a core processor handle and vets each audio call before passing it on. A successful
 * initialize records the channel count, and both processing calls measure their buffers against
 * it, returning an error without reaching the core when the layout does not fit. Moving transfers
 * the handle and leaves null behind, so one object at a time destroys it.
 */
#include "velx_sdk/processor/processor.h"

#include <utility>

namespace velx_sdk {

Result<Processor> Processor::create(const LoadedModel& model) {
  EnhancementProcessor* out = nullptr;
  if (Status error = handle_error(processor_create(&out, model.handle()))) return *error;
  detail::check_created(out);
  return Processor(out);
}

Processor::Processor(Processor&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      initialized_(other.initialized_),
      num_channels_(other.num_channels_) {}

Processor& Processor::operator=(Processor&& other) noexcept {
  if (this != &other) {
    // The handle held so far is destroyed first, or it would leak. Without the self-assignment
    // test, this would destroy the very handle about to be taken over.
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    initialized_ = other.initialized_;
    num_channels_ = other.num_channels_;
  }
  return *this;
}

Status Processor::initialize(const ProcessorConfig& config) {
  if (Status error = handle_error(processor_initialize(handle_, config.sample_rate,
                                                       config.num_channels, config.num_frames,
                                                       config.allow_variable_frames))) {
    return error;
  }
  initialized_ = true;
  num_channels_ = config.num_channels;
  return std::nullopt;
}

Status Processor::process_interleaved(std::span<float> samples) {
  // Until an initialisation succeeds num_channels_ is 0, so this test must precede the modulo,
  // which would otherwise divide by zero.
  if (!initialized_) return SdkError::from_code(ResultCode_ModelNotInitialized);
  // With 2 channels, 960 samples pass as 480 frames, while 961 are refused.
  if (samples.size() % num_channels_ != 0) {
    return SdkError::from_code(ResultCode_AudioConfigMismatch);
  }
  // An empty span may carry a null pointer, which the core would refuse; it reads nothing here.
  float none = 0.0f;
  float* data = samples.data() != nullptr ? samples.data() : &none;
  return handle_error(
      processor_process_interleaved(handle_, data, num_channels_, samples.size() / num_channels_));
}

Status Processor::process_planar(std::span<const std::span<float>> channels) {
  if (!initialized_) return SdkError::from_code(ResultCode_ModelNotInitialized);
  if (channels.size() != num_channels_) return SdkError::from_code(ResultCode_AudioConfigMismatch);
  // The pointer table below has MAX_CHANNELS slots, so a larger count has to be turned away before
  // the loop fills it.
  if (num_channels_ > MAX_CHANNELS) return SdkError::from_code(ResultCode_AudioConfigUnsupported);
  const uint64_t num_frames = channels.empty() ? 0 : channels.front().size();
  float none = 0.0f;
  float* table[MAX_CHANNELS] = {};
  for (size_t c = 0; c < channels.size(); ++c) {
    // The core receives a single frame count, taken from the first channel, so a shorter slice
    // would be overrun.
    if (channels[c].size() != num_frames) {
      return SdkError::from_code(ResultCode_AudioConfigMismatch);
    }
    table[c] = channels[c].data() != nullptr ? channels[c].data() : &none;
  }
  return handle_error(processor_process_planar(handle_, table, num_channels_, num_frames));
}

VadContext Processor::vad_context() const {
  VadHandle* out = nullptr;
  // The return type has no room for an error, so a failure stops the call instead of being
  // reported.
  detail::check_success(vad_context_create(&out, handle_));
  detail::check_created(out);
  return VadContext(out);
}

void Processor::release() noexcept {
  // The member is set to null before the handle is destroyed, which makes a repeated release, or
  // one after a move, do nothing.
  if (handle_ != nullptr) processor_destroy(std::exchange(handle_, nullptr));
}

}  // namespace velx_sdk
