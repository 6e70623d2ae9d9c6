#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "blockweave/planar/planar_block.h"
#include "blockweave/planar/planar_view_mut.h"
#include "blockweave/sequential/sequential_block.h"
#include "model_runner/inference_engine.h"
#include "processor/model_handle.h"
#include "processor/shared.h"
#include "processor/shared_blocks.h"
#include "velora/core.h"
#include "velx_dsp/processors/delay/delay_line.h"
#include "velx_dsp/processors/vad/noise_gate.h"
#include "velx_dsp/processors/vad/speech_gate.h"
#include "velx_dsp/processors/vad/vad.h"
#include "velx_dsp/stft/stft.h"

namespace processor {

// Frames longer than this many seconds of host audio are refused at initialisation: every
// ring is sized for a whole frame, so a mistaken count must not decide how much memory is
// taken.
inline constexpr std::uint64_t kMaxFrameSeconds = 10;

// Configurations whose rings, dry delay and work block together would hold more samples than
// this (512 MiB) are refused at initialisation: every buffer grows with the channel count, and
// an absurd count must not exhaust the host's memory. Sixteen channels of 10 s frames at
// 192 kHz need about 93 M samples.
inline constexpr std::uint64_t kMaxBufferSamples = std::uint64_t{1} << 27;

// One stream's enhancement processor: block adapter rings, the STFT at the host rate, the
// inference engine, the noise gate and voice-activity detector, the optional speech gate, the
// dry delay and the blend. Built at the model's own rate; initialise() fits it to the host.
// Used by one thread at a time.
class EnhancementProcessor {
 public:
  // Takes the engine (built over `model`'s container, or a stand-in without a model) and
  // builds the state at the model's own rate. Stops when the engine reports fewer than two
  // bins or no sample rate.
  EnhancementProcessor(Shared<ModelData> model,
                       std::unique_ptr<model_runner::InferenceEngine> engine);
  EnhancementProcessor(const EnhancementProcessor&) = delete;
  EnhancementProcessor& operator=(const EnhancementProcessor&) = delete;
  ~EnhancementProcessor() = default;

  ResultCode initialize(std::uint32_t sample_rate, std::uint16_t num_channels,
                        std::uint64_t num_frames, bool allow_variable_frames);

  // `audio` and `channels` are not null here; the C functions check them.
  ResultCode process_interleaved(float* audio, std::uint16_t num_channels,
                                 std::uint64_t num_frames);
  ResultCode process_planar(float* const* channels, std::uint16_t num_channels,
                            std::uint64_t num_frames);

  // A new reference to the voice-activity block, with the handle's enabled flag set.
  Shared<VadShared> enable_vad() const;

  ProcessorParams& params() { return *params_; }
  const VadShared& vad_shared() const { return *vad_shared_; }
  const velx_dsp::Vad& vad() const { return vad_; }
  const velx_dsp::NoiseGate& noise_gate() const { return noise_gate_; }
  const velx_dsp::Stft& stft() const { return *stft_; }
  const std::optional<velx_dsp::SpeechGate>& speech_gate() const { return speech_gate_; }
  const model_runner::InferenceEngine& engine() const { return *engine_; }
  const velx_dsp::DelayLine& input_rings() const { return input_rings_; }
  const velx_dsp::DelayLine& output_rings() const { return output_rings_; }
  const velx_dsp::DelayLine& dry_delay() const { return dry_delay_; }
  std::uint64_t output_delay() const { return output_delay_; }
  std::uint64_t num_frames() const { return num_frames_; }
  std::uint64_t hop() const { return hop_; }
  std::uint64_t adapter_latency() const { return adapter_latency_; }
  bool allow_variable_frames() const { return allow_variable_frames_; }
  bool was_active() const { return was_active_; }
  bool initialized() const { return initialized_; }

 private:
  // Where the caller's frame lives: interleaved with a stride, or one pointer per channel.
  struct CallerAudio {
    float* interleaved = nullptr;
    float* const* planar = nullptr;
    std::uint16_t num_channels = 0;
    std::uint64_t num_frames = 0;

    float* channel_start(std::uint16_t c) const { return planar ? planar[c] : interleaved + c; }
    std::uint64_t stride() const { return planar ? 1 : num_channels; }
    // The samples of channel c as the ring reads and writes them: every stride-th from its start.
    std::span<float> channel_span(std::uint16_t c) const;
    void zero() const;
  };

  ResultCode process(const CallerAudio& audio);
  // Returns the engine, the STFT, the gate and the detectors to their cleared state.
  void clear_enhancement_state();
  void run_hop(float level, float gain);

  // Declared so that destruction runs in reverse: rings, work block, dry delay, STFT, the two
  // shared blocks, spectrum and mono blocks, then the engine, and the model last, because the
  // engine reads the model's definition and weights until it is gone.
  Shared<ModelData> model_;
  std::unique_ptr<model_runner::InferenceEngine> engine_;
  blockweave::SequentialBlock scratch_block_;
  blockweave::SequentialBlock enhanced_block_;
  std::vector<std::complex<float>> spectrum_;
  Shared<VadShared> vad_shared_;
  Shared<ProcessorParams> params_;
  std::unique_ptr<velx_dsp::Stft> stft_;
  velx_dsp::DelayLine dry_delay_;
  blockweave::PlanarBlock work_block_;
  velx_dsp::DelayLine output_rings_;
  velx_dsp::DelayLine input_rings_;

  velx_dsp::Vad vad_;
  velx_dsp::NoiseGate noise_gate_;
  std::optional<velx_dsp::SpeechGate> speech_gate_;
  std::uint64_t num_frames_ = 0;
  std::uint64_t hop_ = 0;
  std::uint64_t adapter_latency_ = 0;
  std::uint64_t output_delay_ = 0;
  bool allow_variable_frames_ = false;
  bool was_active_ = false;
  bool initialized_ = false;
};

// A voice-activity handle: one reference to a processor's voice-activity block.
struct VadHandle {
  Shared<VadShared> shared;
};

}  // namespace processor
