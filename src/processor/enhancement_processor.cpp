/*
 * Runs the real-time path from the caller's frame to the enhanced frame, in place. Samples go into
 * the input rings, leave them in whole hops, pass through the model path or only the dry delay,
 * and return through the output rings. initialize must succeed before audio is processed, because
 * it sizes the rings and blocks. Parameters and detector settings live in shared blocks that
 * process reads once per call, and the detector's decision is published through the same
 * voice-activity block.
 */
#include "processor/enhancement_processor.h"

#include <algorithm>
#include <span>
#include <utility>

#include "morvex/error/error.h"
#include "processor/adapter_layout.h"
#include "velx_dsp/block_tools/block_tools.h"
#include "velx_dsp/processors/vad/duration.h"

namespace processor {
namespace {

constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;

}  // namespace

// Leaves initialized_ false: the rings have no size until the host's format is known, so process
// refuses audio until then.
EnhancementProcessor::EnhancementProcessor(Shared<ModelData> model,
                                           std::unique_ptr<model_runner::InferenceEngine> engine)
    : model_(std::move(model)),
      engine_(std::move(engine)),
      vad_shared_(Shared<VadShared>::make()),
      params_(Shared<ProcessorParams>::make()) {
  const std::uint32_t rate = engine_->sample_rate();
  const std::uint32_t bins = engine_->num_bins();
  stft_ = std::make_unique<velx_dsp::Stft>(rate, rate, bins);
  const std::uint64_t hop = stft_->hop_len();
  // Covers only the model and the STFT; initialize adds the adapter's share once the frame size is
  // known.
  output_delay_ = std::uint64_t{engine_->latency_hops()} * hop + stft_->latency();
  params_->output_delay = output_delay_;
  params_->enhancement_level = engine_->default_enhancement_level().value_or(1.0f);
  const VadShared& settings = *vad_shared_;
  vad_ = velx_dsp::Vad(rate, hop, settings.speech_hold_duration, settings.minimum_speech_duration,
                       settings.sensitivity);
  spectrum_.assign(bins, std::complex<float>(0.0f, 0.0f));
}

ResultCode EnhancementProcessor::initialize(std::uint32_t sample_rate, std::uint16_t num_channels,
                                            std::uint64_t num_frames, bool allow_variable_frames) {
  // Cleared first so that every refusal below leaves the processor unusable, even if an earlier
  // call succeeded. Some members, such as stft_, may already have been replaced by then.
  initialized_ = false;
  // One unsigned comparison tests both bounds: 7999 − 8000 wraps to a huge number and is refused,
  // while 8000 gives 0 and 192000 gives exactly the limit.
  if (sample_rate - kMinSampleRate > kMaxSampleRate - kMinSampleRate) {
    return ResultCode_AudioConfigUnsupported;
  }
  const std::uint64_t max_frames = kMaxFrameSeconds * sample_rate;
  const std::uint32_t model_rate = engine_->sample_rate();
  const std::uint32_t bins = engine_->num_bins();
  // A hop of 0 has no transform; one beyond the frame bound would size rings the same
  // bound refuses for frames (only a model with an absurd rate gives either).
  const std::uint64_t hop = velx_dsp::Stft::host_hop(sample_rate, model_rate, bins);
  if (hop == 0 || hop > max_frames) return ResultCode_AudioConfigUnsupported;
  stft_ = std::make_unique<velx_dsp::Stft>(sample_rate, model_rate, bins);
  if (num_channels == 0 || num_frames == 0 || num_frames > max_frames) {
    return ResultCode_AudioConfigUnsupported;
  }

  const std::uint32_t latency_hops = engine_->latency_hops();
  const AdapterLayout layout = adapter_layout(stft_->hop_len(), num_frames, allow_variable_frames,
                                              latency_hops);
  // Each term is bounded by a few times 10 s of audio, so the sum cannot overflow.
  const std::uint64_t samples_per_channel = 2 * layout.ring_capacity + layout.dry_capacity + layout.hop;
  // Tested before the rings and blocks are allocated. Two channels, hop 480, frames of 160 and two
  // latency hops need 2 × 800 + 3200 + 480 = 5280 samples per channel, 10560 in all.
  if (num_channels * samples_per_channel > kMaxBufferSamples) return ResultCode_AudioConfigUnsupported;
  num_frames_ = num_frames;
  hop_ = layout.hop;
  work_block_ = blockweave::PlanarBlock(num_channels, hop_);
  allow_variable_frames_ = allow_variable_frames;
  adapter_latency_ = layout.adapter_latency;
  // The pre-filled zeros ensure that a full frame can be returned from the first call on. With hop
  // 480 and frames of 160, 320 zeros plus the first frame complete a hop; its 480 output samples
  // then serve three frames, and the fourth completes the next hop.
  input_rings_.configure(num_channels, layout.ring_capacity, layout.input_latency);
  output_rings_.configure(num_channels, layout.ring_capacity, layout.output_latency);
  output_delay_ = layout.output_delay;
  params_->output_delay = output_delay_;
  enhanced_block_ = blockweave::SequentialBlock(1, hop_);
  scratch_block_ = blockweave::SequentialBlock(1, hop_);
  // The dry path lags by the STFT and the model only, since both paths pass through the same
  // rings.
  dry_delay_.configure(num_channels, layout.dry_capacity, layout.dry_latency);
  noise_gate_.retime(sample_rate);
  vad_.retime(sample_rate, hop_);
  // The hold may span the whole history of 21 entries: 20 hops.
  vad_shared_->max_speech_hold_duration =
      velx_dsp::frames_to_duration(velx_dsp::VAD_HISTORY_LEN, sample_rate, hop_).as_secs_f32();
  // The speech gate exists only when the engine supplies a mix; the other branch drops one left
  // from an earlier initialisation.
  if (const std::optional<float> mix = engine_->second_stage_mix()) {
    speech_gate_.emplace(sample_rate, hop_, *mix);
  } else {
    speech_gate_.reset();
  }
  engine_->reset();
  // Set last, when every part fits the new format.
  initialized_ = true;
  return ResultCode_Success;
}

// Can be const because the flag lives in the shared block, not in the processor itself.
Shared<VadShared> EnhancementProcessor::enable_vad() const {
  vad_shared_->enabled = true;
  return vad_shared_;
}

std::span<float> EnhancementProcessor::CallerAudio::channel_span(std::uint16_t c) const {
  if (planar != nullptr) return {planar[c], num_frames};
  // With 2 channels and 4 frames, channel 1 gets the 7 floats from index 1, and stride 2 visits 1,
  // 3, 5 and 7. The test below keeps the size from wrapping when the frame is empty.
  const std::uint64_t total = num_frames * num_channels;
  return {interleaved + c, total > c ? total - c : 0};
}

// Silences all of the caller's channels, so a refused frame does not come back as unprocessed or
// half-written audio.
void EnhancementProcessor::CallerAudio::zero() const {
  if (planar == nullptr) {
    std::fill_n(interleaved, num_frames * num_channels, 0.0f);
    return;
  }
  for (std::uint16_t c = 0; c < num_channels; ++c) std::fill_n(planar[c], num_frames, 0.0f);
}

ResultCode EnhancementProcessor::process_interleaved(float* audio, std::uint16_t num_channels,
                                                     std::uint64_t num_frames) {
  // The null planar pointer is what marks the audio as interleaved for the CallerAudio methods.
  return process(CallerAudio{audio, nullptr, num_channels, num_frames});
}

ResultCode EnhancementProcessor::process_planar(float* const* channels, std::uint16_t num_channels,
                                                std::uint64_t num_frames) {
  morvex::check(num_channels <= blockweave::MAX_CHANNELS, "num_channels exceeds MAX_CHANNELS");
  // A null channel cannot be read or zeroed: refuse it before anything changes.
  for (std::uint16_t c = 0; c < num_channels; ++c) {
    if (channels[c] == nullptr) return ResultCode_NullPointer;
  }
  return process(CallerAudio{nullptr, channels, num_channels, num_frames});
}

// Leaves the rings and the dry delay alone; a requested reset clears those separately.
void EnhancementProcessor::clear_enhancement_state() {
  engine_->reset();
  stft_->reset();
  noise_gate_.clear_state();
  vad_.clear_state();
  if (speech_gate_) speech_gate_->clear_state();
}

// Before initialisation the audio is returned unchanged; later refusals zero it. Resets and
// setting changes are applied before the frame size is checked, so they take effect even when the
// frame is refused.
ResultCode EnhancementProcessor::process(const CallerAudio& audio) {
  if (!initialized_) return ResultCode_ModelNotInitialized;

  ProcessorParams& params = *params_;
  // Bypass is treated as level 0, so an enabled detector keeps running under it.
  const float level = params.bypass ? 0.0f : params.enhancement_level;
  const float gain = params.voice_gain;
  const VadShared& settings = *vad_shared_;
  vad_.refresh(settings.speech_hold_duration, settings.minimum_speech_duration,
               settings.sensitivity);
  const bool active = level > 0.0f || settings.enabled;

  if (params.reset_request) {
    input_rings_.reset();
    output_rings_.reset();
    dry_delay_.reset();
    clear_enhancement_state();
    // Cleared so that one request causes one reset.
    params.reset_request = false;
  } else if (!active && was_active_) {
    // The delay lines keep their contents, so the output stays continuous.
    clear_enhancement_state();
    // Makes the clearing happen once, on the change from active to inactive, not on every inactive
    // call.
    was_active_ = false;
  }

  // num_frames_ is the largest frame the rings were sized for, so variable frames may be shorter
  // but not longer.
  const bool frames_allowed = allow_variable_frames_ ? audio.num_frames <= num_frames_
                                                      : audio.num_frames == num_frames_;
  if (!frames_allowed) {
    audio.zero();
    return ResultCode_AudioConfigMismatch;
  }

  std::vector<velx_dsp::ChannelRing>& inputs = input_rings_.rb().channels();
  std::vector<velx_dsp::ChannelRing>& outputs = output_rings_.rb().channels();
  // The smaller count keeps the index within both the caller's channels and the rings.
  const std::uint16_t channels =
      static_cast<std::uint16_t>(std::min<std::size_t>(audio.num_channels, inputs.size()));
  bool complete = true;
  for (std::uint16_t c = 0; c < channels; ++c) {
    // `&=` does not short-circuit, so the remaining channels are still pushed after a short push.
    complete &= inputs[c].push(audio.channel_span(c), audio.num_frames, audio.stride()) ==
                audio.num_frames;
  }
  if (!complete) {
    audio.zero();
    return ResultCode_AudioConfigMismatch;
  }

  // A call may run no hop or several: with a hop of 160 and no pre-fill, a frame of 480 runs
  // three.
  while (inputs[0].len() >= hop_) {
    // Ring 0 holds a hop and every ring was fed alike, so the pop is whole.
    input_rings_.rb().pop_block(work_block_);
    if (active) {
      run_hop(level, gain);
    } else {
      // Even inactive audio goes through the dry delay, which keeps the latency the same and the
      // delay line filled for when enhancement resumes.
      dry_delay_.process(work_block_);
    }
    if (!output_rings_.rb().push_block(work_block_)) {
      audio.zero();
      return ResultCode_AudioConfigMismatch;
    }
  }

  // Checked before any pop, so a shortage takes nothing out of the rings.
  if (outputs[0].len() < audio.num_frames) {
    audio.zero();
    return ResultCode_AudioConfigMismatch;
  }
  for (std::uint16_t c = 0; c < channels; ++c) {
    // Overwriting the caller's audio is possible now because its input was already copied into the
    // rings.
    complete &= outputs[c].pop(audio.channel_span(c), audio.num_frames, audio.stride()) ==
                audio.num_frames;
  }
  if (!complete) {
    audio.zero();
    return ResultCode_AudioConfigMismatch;
  }
  return ResultCode_Success;
}

// One hop of the enhancement path. Each step reads what the one before wrote: the dry hop is
// delayed before the speech gate takes its mono and before the blend, and the detector sees
// the gated copy of the enhanced hop before the speech gate, the gain and the blend.
void EnhancementProcessor::run_hop(float level, float gain) {
  // Tells process that there is state to clear once processing becomes inactive.
  was_active_ = true;
  // The model's mono input must be taken first, because the next line replaces the hop in
  // work_block_ with the delayed one.
  velx_dsp::mix_down(work_block_, enhanced_block_);
  dry_delay_.process(work_block_);
  stft_->forward(enhanced_block_.channel(0), spectrum_);
  engine_->process(spectrum_.data(), spectrum_.size());
  stft_->inverse(spectrum_, enhanced_block_.channel(0));
  // The noise gate works on this copy, so it shapes what the detector hears and not the output.
  scratch_block_.copy_from(enhanced_block_);
  noise_gate_.process(scratch_block_.channel(0));
  vad_.update(scratch_block_.channel(0));
  vad_shared_->speech_detected = vad_.speech();
  if (speech_gate_) speech_gate_->run(enhanced_block_, work_block_, scratch_block_);
  // The gain is applied before the blend so that it changes the enhanced signal only, not the dry
  // share.
  enhanced_block_.apply_gain(gain);
  velx_dsp::mix_into_channels(enhanced_block_, work_block_, level);
}

}  // namespace processor
