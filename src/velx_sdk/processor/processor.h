#pragma once

#include <cstdint>
#include <span>

#include "velora/core.h"
#include "velx_sdk/error/sdk_error.h"
#include "velx_sdk/model/loaded_model.h"
#include "velx_sdk/vad/vad_context.h"

namespace velx_sdk {

// The most channels a planar call can carry.
inline constexpr uint16_t MAX_CHANNELS = 16;

// The host configuration of Processor::initialize.
struct ProcessorConfig {
  uint32_t sample_rate = 0;  // Hz
  uint16_t num_channels = 0;
  uint64_t num_frames = 0;  // frames per processing call
  bool allow_variable_frames = false;
};

// One audio stream's processor. Refuses audio until initialised, and checks the channel layout
// of every call before the core sees it. Released when the value is discarded; move-only. Calls
// on one processor and its voice-activity contexts must not overlap.
class Processor {
 public:
  static Result<Processor> create(const LoadedModel& model);

  Processor(Processor&& other) noexcept;
  Processor& operator=(Processor&& other) noexcept;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  ~Processor() { release(); }

  // On failure the wrapper keeps its earlier state: a processor initialised before stays marked
  // initialised with its earlier channel count (the core itself refuses audio until a later
  // initialisation succeeds).
  Status initialize(const ProcessorConfig& config);

  // One interleaved frame, changed in place: frames x num_channels samples.
  Status process_interleaved(std::span<float> samples);
  // One planar frame: one slice per channel, all of one length, changed in place.
  Status process_planar(std::span<const std::span<float>> channels);

  // A new voice-activity context of this processor. From then on the processor runs its engine
  // and detector on every hop, even at enhancement level 0.
  VadContext vad_context() const;

  // Destroys the core processor; later calls on this value are not allowed. Runs by itself when
  // the value is discarded, and does nothing the second time.
  void release() noexcept;

  bool initialized() const { return initialized_; }
  uint16_t num_channels() const { return num_channels_; }

 private:
  explicit Processor(EnhancementProcessor* handle) : handle_(handle) {}
  EnhancementProcessor* handle_;  // null only after a move
  bool initialized_ = false;
  uint16_t num_channels_ = 0;
};

}  // namespace velx_sdk
