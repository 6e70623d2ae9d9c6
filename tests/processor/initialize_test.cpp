/*
 * Checks the sizes and delays that a processor derives from its model, the sample rate and the
 * call size. A parameterised test initialises a fresh processor for each table row and reads back
 * its transform, rings and delays. The remaining tests cover what is published before any
 * initialisation, what a refused one leaves behind, and when a speech gate exists. The engine
 * reports its resets and process calls through a counter owned by the test, which is declared
 * first so that it outlives the processor.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "processor_fixtures.h"

namespace {

using processor_test::EngineConfig;
using processor_test::EngineCounts;
using processor_test::make_processor;

// The hop at the model's own rate is one less than the bin count: 480 samples at 48000 Hz and 160
// at 16000 Hz, 10 ms in both. The 2 is a delay in hops, to which one more hop is added, giving 3 *
// 480 = 1440 samples for this model.
constexpr EngineConfig kModel48k{48000, 481, 2, std::nullopt, std::nullopt};
constexpr EngineConfig kModel16k{16000, 161, 2, 0.6f, std::nullopt};

// In these rows the hop is 10 ms at the requested rate, rounded, so 220.5 becomes 221. The adapter
// latency is the hop minus its greatest common divisor with the frame count, plus one hop for
// variable counts: 480 - 32 = 448 for 256 frames, 928 when variable. The output delay is three
// hops plus that latency, and the dry capacity is the output delay plus the dry latency.
struct LayoutRow {
  const char* name;
  EngineConfig model;
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::uint64_t num_frames;
  bool variable;
  std::uint64_t hop;
  std::uint64_t adapter_latency;
  std::uint64_t ring_capacity;
  std::uint64_t input_latency;
  std::uint64_t output_latency;
  std::uint64_t output_delay;
  std::uint64_t dry_capacity;
  std::uint64_t dry_latency;
};

std::ostream& operator<<(std::ostream& os, const LayoutRow& r) { return os << r.name; }

class InitializeLayout : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(InitializeLayout, SizesRingsDelaysAndTransform) {
  const LayoutRow& r = GetParam();
  EngineCounts counts;
  auto processor = make_processor(r.model, &counts);
  ASSERT_EQ(processor->initialize(r.sample_rate, r.channels, r.num_frames, r.variable),
            ResultCode_Success);
  EXPECT_TRUE(processor->initialized());
  EXPECT_EQ(processor->hop(), r.hop);
  EXPECT_EQ(processor->stft().hop_len(), r.hop);
  EXPECT_EQ(processor->stft().fft_len(), 2 * r.hop);
  EXPECT_EQ(processor->num_frames(), r.num_frames);
  EXPECT_EQ(processor->allow_variable_frames(), r.variable);
  EXPECT_EQ(processor->adapter_latency(), r.adapter_latency);
  EXPECT_EQ(processor->output_delay(), r.output_delay);
  EXPECT_EQ(processor->params().output_delay, r.output_delay);
  const struct {
    const velx_dsp::DelayLine& line;
    std::uint64_t capacity;
    std::uint64_t latency;
  } lines[] = {{processor->input_rings(), r.ring_capacity, r.input_latency},
               {processor->output_rings(), r.ring_capacity, r.output_latency},
               {processor->dry_delay(), r.dry_capacity, r.dry_latency}};
  for (const auto& l : lines) {
    // A wrong channel count stops the test here; with no channels the loop below would check
    // nothing.
    ASSERT_EQ(l.line.rb().channels().size(), r.channels);
    EXPECT_EQ(l.line.latency(), l.latency);
    for (const velx_dsp::ChannelRing& ring : l.line.rb().channels()) {
      EXPECT_EQ(ring.capacity(), l.capacity);
      // Each ring is pre-filled up to its latency, so the first reads already find samples.
      EXPECT_EQ(ring.len(), l.latency);
    }
  }
  EXPECT_EQ(counts.reset, 1u);
  EXPECT_FALSE(processor->speech_gate().has_value());
}

// The adapter latency sits on the input rings when a call is shorter than the hop, otherwise on
// the output rings. The ring capacity is the larger of hop and frame count plus that latency: 1024
// frames at hop 160 give 1024 + 128 = 1152.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, InitializeLayout,
    ::testing::Values(
        // rate, channels, frames, variable -> hop, adapter, ring capacity, in/out latency,
        // output delay, dry capacity/latency
        LayoutRow{"r48000_c2_n480", kModel48k, 48000, 2, 480, false, 480, 0, 480, 0, 0, 1440, 2880, 1440},
        LayoutRow{"r44100_c1_n256", kModel48k, 44100, 1, 256, false, 441, 440, 881, 440, 0, 1763, 3086, 1323},
        LayoutRow{"r48000_c1_n256", kModel48k, 48000, 1, 256, false, 480, 448, 928, 448, 0, 1888, 3328, 1440},
        LayoutRow{"r48000_c1_n256_variable", kModel48k, 48000, 1, 256, true, 480, 928, 1408, 928, 0, 2368, 3808, 1440},
        LayoutRow{"model16k_r16000_c1_n1024", kModel16k, 16000, 1, 1024, false, 160, 128, 1152, 0, 128, 608, 1088, 480},
        LayoutRow{"r8000_c1_n80", kModel48k, 8000, 1, 80, false, 80, 0, 80, 0, 0, 240, 480, 240},
        LayoutRow{"r11025_c1_n110", kModel48k, 11025, 1, 110, false, 110, 0, 110, 0, 0, 330, 660, 330},
        LayoutRow{"r16000_c1_n160", kModel48k, 16000, 1, 160, false, 160, 0, 160, 0, 0, 480, 960, 480},
        LayoutRow{"r22050_c1_n220", kModel48k, 22050, 1, 220, false, 221, 220, 441, 220, 0, 883, 1546, 663},
        LayoutRow{"r32000_c2_n320_variable", kModel48k, 32000, 2, 320, true, 320, 320, 640, 0, 320, 1280, 2240, 960},
        LayoutRow{"r96000_c1_n960", kModel48k, 96000, 1, 960, false, 960, 0, 960, 0, 0, 2880, 5760, 2880},
        LayoutRow{"r96000_c1_n1920", kModel48k, 96000, 1, 1920, false, 960, 0, 1920, 0, 0, 2880, 5760, 2880},
        LayoutRow{"r192000_c2_n1920", kModel48k, 192000, 2, 1920, false, 1920, 0, 1920, 0, 0, 5760, 11520, 5760},
        LayoutRow{"r192000_c1_n441", kModel48k, 192000, 1, 441, false, 1920, 1917, 3837, 1917, 0, 7677, 13437, 5760},
        LayoutRow{"model16k_r48000_c1_n480", kModel16k, 48000, 1, 480, false, 480, 0, 480, 0, 0, 1440, 2880, 1440},
        LayoutRow{"model16k_r8000_c1_n80", kModel16k, 8000, 1, 80, false, 80, 0, 80, 0, 0, 240, 480, 240}),
    [](const ::testing::TestParamInfo<LayoutRow>& info) { return std::string(info.param.name); });

TEST(ProcessorConstruction, PublishesTheModelsDelayAndLevel) {
  EngineCounts counts;
  auto large = make_processor(kModel48k, &counts);
  EXPECT_EQ(large->output_delay(), 1440u);
  EXPECT_EQ(large->params().output_delay, 1440u);
  EXPECT_EQ(large->params().enhancement_level, 1.0f);
  EXPECT_EQ(large->stft().hop_len(), 480u);
  EXPECT_EQ(large->vad().window(), 6u);
  EXPECT_EQ(large->vad().half_window(), 3u);
  EXPECT_EQ(large->vad().min_speech_frames(), 0u);
  EXPECT_FLOAT_EQ(large->vad().threshold(), 1e-6f);
  EXPECT_EQ(large->vad_shared().max_speech_hold_duration, 0.05f);
  EXPECT_FALSE(large->initialized());

  auto small = make_processor(kModel16k, &counts);
  EXPECT_EQ(small->output_delay(), 480u);
  EXPECT_EQ(small->params().enhancement_level, 0.6f);
  EXPECT_EQ(small->vad().window(), 6u);
  // Both processors share this counter, so zero shows that neither construction touched its
  // engine.
  EXPECT_EQ(counts.reset, 0u);
  EXPECT_EQ(counts.process, 0u);
}

// 192000 Hz is accepted in the table above, so 192001 is just past the limit. The rate is judged
// before the transform is replaced, the channel count after it.
TEST(ProcessorInitialize, RefusedRateLeavesTheTransformRefusedCountsInstallIt) {
  EngineCounts counts;
  auto processor = make_processor(kModel48k, &counts);
  ASSERT_EQ(processor->initialize(44100, 1, 441, false), ResultCode_Success);
  const velx_dsp::Stft* before = &processor->stft();
  EXPECT_EQ(processor->initialize(192001, 1, 441, false), ResultCode_AudioConfigUnsupported);
  EXPECT_EQ(&processor->stft(), before);
  EXPECT_EQ(processor->stft().hop_len(), 441u);
  // The rate passes, the channel count does not: the new transform is installed, the rest stays.
  EXPECT_EQ(processor->initialize(16000, 0, 441, false), ResultCode_AudioConfigUnsupported);
  EXPECT_EQ(processor->stft().hop_len(), 160u);
  EXPECT_EQ(processor->hop(), 441u);
  // Still 3 * 441 from the first call, although the transform already has the hop for 16000 Hz.
  EXPECT_EQ(processor->output_delay(), 1323u);
  EXPECT_FALSE(processor->initialized());
  EXPECT_EQ(counts.reset, 1u);
}

TEST(ProcessorInitialize, ModelWithoutAHopIsRefused) {
  EngineCounts counts;
  // A transform needs a hop of at least one sample; one bin gives none at any rate. The
  // processor is built around a two-bin model and then asked for a rate that rounds its hop
  // of 1/48000 s down to nothing.
  auto processor = make_processor(EngineConfig{48000, 2, 0, std::nullopt, std::nullopt}, &counts);
  // The hop would be 8000 / 48000, about 0.17, which rounds to 0; the transform from construction
  // stays, and the processor can still be initialised at a workable rate.
  EXPECT_EQ(processor->initialize(8000, 1, 80, false), ResultCode_AudioConfigUnsupported);
  EXPECT_EQ(processor->stft().hop_len(), 1u);
  EXPECT_EQ(processor->initialize(48000, 1, 1, false), ResultCode_Success);
}

TEST(ProcessorInitialize, SecondStageBuildsTheSpeechGate) {
  EngineCounts counts;
  auto processor = make_processor(EngineConfig{48000, 481, 2, std::nullopt, 0.25f}, &counts);
  ASSERT_EQ(processor->initialize(44100, 1, 441, false), ResultCode_Success);
  ASSERT_TRUE(processor->speech_gate().has_value());
  EXPECT_EQ(processor->speech_gate()->mix(), 0.25f);
  // 1323 samples are 30 ms at 44100 Hz.
  EXPECT_EQ(processor->speech_gate()->smoothing_samples(), 1323);
}

}  // namespace
