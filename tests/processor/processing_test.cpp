/*
 * Runs audio through processors and checks the samples that come back, along with the activity,
 * reset and detector state left behind. Signals are cut into calls of fixed or varying size,
 * processed in place and compared with the input shifted by the published delay. Tests on an
 * identity model judge the audio; tests on a counting engine judge how often the engine is run or
 * reset. Every processor must be initialised before its first process call. The last test repeats
 * the calls while counting allocations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "processor_fixtures.h"
#include "support/alloc_counter.h"

namespace {

using processor_test::create_model;
using processor_test::create_processor;
using processor_test::EngineConfig;
using processor_test::EngineCounts;
using processor_test::identity_container;
using processor_test::make_processor;
using processor_test::test_signal;

// Frame counts of successive calls: all `num_frames`, or with variable counts a fixed
// pseudo-random mix from 0 to `num_frames`.
std::vector<std::uint64_t> call_sizes(std::uint64_t num_frames, bool variable, std::uint64_t total) {
  // The last call isn't trimmed, so the sizes may add up to more than `total`: 256 fixed frames
  // and a total of 1000 give four calls and 1024 frames. Callers therefore size their signals with
  // sum(). `num_frames` must be at least 1, or the loop never ends.
  std::vector<std::uint64_t> sizes;
  std::uint32_t state = 12345;
  for (std::uint64_t done = 0; done < total;) {
    std::uint64_t n = num_frames;
    if (variable) {
      // The unsigned arithmetic wraps at 32 bits, and the fixed start value makes every run use
      // the same sizes. The low 8 bits are dropped because they repeat quickly in a generator of
      // this kind. The remainder by `num_frames + 1` lets both 0 and the full count occur.
      state = state * 1664525u + 1013904223u;
      n = (state >> 8) % (num_frames + 1);
    }
    sizes.push_back(n);
    done += n;
  }
  return sizes;
}

std::uint64_t sum(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t total = 0;
  for (std::uint64_t n : sizes) total += n;
  return total;
}

enum class Layout { Interleaved, Planar };

// Runs `input` (interleaved, `channels` wide) through the processor in calls of the given sizes
// and returns the output, interleaved.
std::vector<float> run(EnhancementProcessor* processor, const std::vector<float>& input,
                       std::uint16_t channels, const std::vector<std::uint64_t>& sizes,
                       Layout layout) {
  // `input` must hold at least as many frames as `sizes` adds up to. Each stretch is copied to its
  // place in the output and processed there, so the caller's input stays intact for the
  // comparison.
  std::vector<float> output(input.size());
  std::vector<std::vector<float>> planar(channels);
  std::uint64_t frame = 0;
  for (std::uint64_t n : sizes) {
    float* chunk = output.data() + frame * channels;
    std::copy_n(input.data() + frame * channels, n * channels, chunk);
    if (layout == Layout::Interleaved) {
      // The expectations here are non-fatal because a fatal one needs a function that returns
      // void.
      EXPECT_EQ(processor_process_interleaved(processor, chunk, channels, n), ResultCode_Success);
    } else {
      std::vector<float*> pointers;
      for (std::uint16_t c = 0; c < channels; ++c) {
        // At least one sample is kept so that an empty call still passes a real pointer, as data()
        // of an empty vector may be null. The pointers are collected anew for every call because
        // resizing can move the storage.
        planar[c].resize(std::max<std::uint64_t>(n, 1));
        for (std::uint64_t f = 0; f < n; ++f) planar[c][f] = chunk[f * channels + c];
        pointers.push_back(planar[c].data());
      }
      EXPECT_EQ(processor_process_planar(processor, pointers.data(), channels, n), ResultCode_Success);
      for (std::uint16_t c = 0; c < channels; ++c) {
        for (std::uint64_t f = 0; f < n; ++f) chunk[f * channels + c] = planar[c][f];
      }
    }
    frame += n;
  }
  return output;
}

// Index of the first sample where `output` is not `input` delayed by `delay` frames (zeros
// before), or -1.
std::int64_t first_delay_mismatch(const std::vector<float>& input, const std::vector<float>& output,
                                  std::uint16_t channels, std::uint64_t delay) {
  for (std::uint64_t i = 0; i < output.size(); ++i) {
    const std::uint64_t frame = i / channels;
    // The test on `frame` also keeps the unsigned subtraction from wrapping. With 2 channels and a
    // delay of 3 frames, sample 7 lies in frame 3 and is compared with input[1], the same channel
    // of frame 0.
    const float expected = frame < delay ? 0.0f : input[i - delay * channels];
    if (output[i] != expected) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// The name is a named array because a string literal can't be a template argument.
constexpr char kIdentityModelModel[] = "identity-48k";
using IdentityModel = processor_test::IdentityProcessorTest<kIdentityModelModel>;

struct DelayCase {
  std::uint32_t sample_rate;
  std::uint64_t num_frames;
  bool variable;
  Layout layout;
};

// This text also becomes the test name, for example 44100_256_variable_planar, so it must stay
// unique for each case and use only letters, digits and underscores.
std::ostream& operator<<(std::ostream& os, const DelayCase& c) {
  return os << c.sample_rate << "_" << c.num_frames << (c.variable ? "_variable" : "")
            << (c.layout == Layout::Planar ? "_planar" : "_interleaved");
}

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second test base.
class LevelZeroDelay : public IdentityModel, public ::testing::WithParamInterface<DelayCase> {};

// At level 0 without a voice-activity handle the output is the input delayed by exactly the
// published delay, sample for sample, whatever the frame sizes.
TEST_P(LevelZeroDelay, OutputIsTheInputDelayedExactly) {
  const DelayCase& c = GetParam();
  ASSERT_EQ(processor_initialize(processor_, c.sample_rate, 2, c.num_frames, c.variable),
            ResultCode_Success);
  processor_->params().enhancement_level = 0.0f;
  const std::uint64_t delay = processor_->output_delay();
  // The run goes well past the delay, so that real signal is compared and not just the leading
  // zeros. At 44100 Hz with 256 fixed frames and a delay of 1763 this asks for 1763 + 2646 + 768 =
  // 5177 frames, which become 21 calls.
  const std::vector<std::uint64_t> sizes =
      call_sizes(c.num_frames, c.variable, delay + 6 * processor_->hop() + 3 * c.num_frames);
  const std::vector<float> input = test_signal(sum(sizes), 2, c.sample_rate);
  const std::vector<float> output = run(processor_, input, 2, sizes, c.layout);
  EXPECT_EQ(first_delay_mismatch(input, output, 2, delay), -1) << "delay " << delay;
  // With level 0 and no voice-activity handle, the enhancement path is expected to stay idle.
  EXPECT_FALSE(processor_->was_active());
}

// The frame counts lie below, at and above the hops of 441 and 480. Layout is tied to variability,
// which gives 20 cases: fixed counts run interleaved and variable ones planar.
std::vector<DelayCase> delay_cases() {
  std::vector<DelayCase> cases;
  for (std::uint32_t rate : {44100u, 48000u}) {
    for (std::uint64_t frames : {100u, 256u, 441u, 480u, 1024u}) {
      for (bool variable : {false, true}) {
        cases.push_back({rate, frames, variable, variable ? Layout::Planar : Layout::Interleaved});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, LevelZeroDelay, ::testing::ValuesIn(delay_cases()),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                           std::ostringstream name;
                           name << info.param;
                           return name.str();
                         });

struct ReconstructionCase {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::uint64_t num_frames;
  bool variable;
};

std::ostream& operator<<(std::ostream& os, const ReconstructionCase& c) {
  return os << c.sample_rate << "_c" << c.channels << "_" << c.num_frames
            << (c.variable ? "_variable" : "");
}

class IdentityReconstruction : public ::testing::TestWithParam<ReconstructionCase> {};

// With an identity model that adds no delay of its own, level 1 gives the enhanced path only:
// mix-down, STFT, inverse STFT and the rings must line up so that content below the tapers
// comes back as the input delayed by the published delay.
TEST_P(IdentityReconstruction, EnhancedPathReturnsTheDelayedInput) {
  const ReconstructionCase& c = GetParam();
  // The last argument sets the model's own latency to 0 hops. The level isn't set in this test, so
  // it relies on the processor starting at 1.
  ModelHandle* model = create_model(identity_container("identity-no-lookahead", 48000, 481, 0));
  ASSERT_NE(model, nullptr);
  EnhancementProcessor* processor = create_processor(model);
  ASSERT_NE(processor, nullptr);
  ASSERT_EQ(processor_initialize(processor, c.sample_rate, c.channels, c.num_frames, c.variable),
            ResultCode_Success);
  const std::uint64_t delay = processor->output_delay();
  const std::uint64_t hop = processor->hop();
  const std::vector<std::uint64_t> sizes = call_sizes(c.num_frames, c.variable, delay + 20 * hop);
  const std::uint64_t total = sum(sizes);
  // Identical channels, so the mono mix-down is the channel itself. The signal fades in over
  // four hops: an abrupt onset is broadband and would reach the tapers.
  std::vector<float> mono = test_signal(total, 1, c.sample_rate);
  for (std::uint64_t f = 0; f < 4 * hop; ++f) {
    // The factor rises from 0 at the first frame through 0.5 at two hops towards 1 at four. The
    // signal is at least 20 hops long, so the index stays in range.
    mono[f] *= static_cast<float>(0.5 - 0.5 * std::cos(3.14159265358979 * f / (4.0 * hop)));
  }
  std::vector<float> input(total * c.channels);
  for (std::uint64_t f = 0; f < total; ++f) {
    for (std::uint16_t ch = 0; ch < c.channels; ++ch) input[f * c.channels + ch] = mono[f];
  }
  const std::vector<float> output = run(processor, input, c.channels, sizes, Layout::Interleaved);
  float worst = 0.0f;
  for (std::uint64_t f = 0; f < total; ++f) {
    const float expected = f < delay ? 0.0f : mono[f - delay];
    for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
      worst = std::max(worst, std::abs(output[f * c.channels + ch] - expected));
    }
  }
  // The path through the transform and back rounds in float, so the largest error over all samples
  // is bounded instead of demanding equality.
  EXPECT_LT(worst, 2e-5f);
  // Only the processor is released; the model handle stays in the kept list.
  processor_destroy(processor);
}

INSTANTIATE_TEST_SUITE_P(Configurations, IdentityReconstruction,
                         ::testing::Values(ReconstructionCase{48000, 1, 480, false},
                                           ReconstructionCase{48000, 2, 256, false},
                                           ReconstructionCase{44100, 1, 441, false},
                                           ReconstructionCase{44100, 2, 1024, true},
                                           ReconstructionCase{16000, 1, 100, true}),
                         [](const ::testing::TestParamInfo<ReconstructionCase>& info) {
                           std::ostringstream name;
                           name << info.param;
                           return name.str();
                         });

// The levels cover the delayed input alone, a blend and the enhanced signal alone. The enhanced
// signal is mono, so equal inputs must give bit-equal outputs in both channels.
TEST_F(IdentityModel, IdenticalChannelsStayIdenticalAtAnyLevel) {
  for (float level : {0.0f, 0.3f, 1.0f}) {
    // Initialising again for each level starts it with fresh buffers, free of audio from the level
    // before.
    ASSERT_EQ(processor_initialize(processor_, 44100, 2, 256, false), ResultCode_Success);
    processor_->params().enhancement_level = level;
    const std::vector<float> mono = test_signal(40 * 256, 1, 44100);
    std::vector<float> input(mono.size() * 2);
    for (std::size_t f = 0; f < mono.size(); ++f) input[2 * f] = input[2 * f + 1] = mono[f];
    const std::vector<float> output =
        run(processor_, input, 2, call_sizes(256, false, mono.size()), Layout::Interleaved);
    for (std::size_t f = 0; f < mono.size(); ++f) {
      ASSERT_EQ(output[2 * f], output[2 * f + 1]) << "level " << level << " frame " << f;
    }
  }
}

TEST_F(IdentityModel, VariableFrameCountsAcceptEmptyAndShortCalls) {
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 480, true), ResultCode_Success);
  float sample = 1.0f;
  // An empty call succeeds and leaves the caller's sample alone.
  EXPECT_EQ(processor_process_interleaved(processor_, &sample, 1, 0), ResultCode_Success);
  EXPECT_EQ(sample, 1.0f);
  std::vector<float> frame(481, 0.5f);
  // One frame more than the 480 agreed on is refused even with variable counts, and the refused
  // buffer comes back silenced, not unchanged.
  EXPECT_EQ(processor_process_interleaved(processor_, frame.data(), 1, 481),
            ResultCode_AudioConfigMismatch);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(IdentityModel, ReinitialisingDiscardsBufferedAudio) {
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 256, false), ResultCode_Success);
  processor_->params().enhancement_level = 0.0f;
  const std::vector<std::uint64_t> sizes(12, 256);
  // This output is ignored; the run only fills the rings and the delay line with audio that must
  // not show up later.
  run(processor_, test_signal(12 * 256, 1, 48000), 1, sizes, Layout::Interleaved);
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 256, false), ResultCode_Success);
  // The different start position makes this signal differ from the first one, so leftover audio
  // would count as a mismatch. The level isn't set again, which means it has to survive the second
  // initialisation.
  const std::vector<float> input = test_signal(12 * 256, 1, 48000, 999);
  const std::vector<float> output = run(processor_, input, 1, sizes, Layout::Interleaved);
  EXPECT_EQ(first_delay_mismatch(input, output, 1, processor_->output_delay()), -1);
}

// The channel count of a process call is the caller's to keep; breaking it must still end in a
// result code and never touch memory outside the caller's buffer or the rings.
TEST_F(IdentityModel, ForeignChannelCountsStayWithinTheBuffers) {
  ASSERT_EQ(processor_initialize(processor_, 48000, 2, 480, false), ResultCode_Success);
  // The agreed count of 2 comes last, after calls with too few and too many channels have been
  // through the rings.
  for (std::uint16_t channels : {1, 3, 2}) {
    for (int call = 0; call < 12; ++call) {
      // The buffer holds exactly `channels` * 480 samples, so an access based on the initialised
      // count of 2 would leave it when only one channel is passed.
      std::vector<float> audio = test_signal(480, channels, 48000, 480 * call);
      const ResultCode code = processor_process_interleaved(processor_, audio.data(), channels, 480);
      EXPECT_TRUE(code == ResultCode_Success || code == ResultCode_AudioConfigMismatch) << code;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Activity, resets and the detector, with a counting engine.

class CountingProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    processor_ = make_processor(EngineConfig{}, &counts_);
    ASSERT_EQ(processor_->initialize(48000, 1, 480, false), ResultCode_Success);
    // Initialising resets the engine once; clearing the counts lets the tests start from zero. The
    // object is assigned in place, so the engine's pointer to it stays valid.
    counts_ = {};
  }
  // One call is exactly one hop at 48000 Hz, so each active call runs the engine once.
  ResultCode call(float value) {
    std::vector<float> frame(480, value);
    return processor_->process_interleaved(frame.data(), 1, 480);
  }

  // Declared before the processor so that it is destroyed after it, since the engine holds a
  // pointer to it.
  EngineCounts counts_;
  std::unique_ptr<processor::EnhancementProcessor> processor_;
};

TEST_F(CountingProcessor, StopAfterActiveCallsResetsOnce) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call(0.1f), ResultCode_Success);
  EXPECT_EQ(counts_.process, 5u);
  EXPECT_EQ(counts_.reset, 0u);
  EXPECT_TRUE(processor_->was_active());
  EXPECT_TRUE(processor_->noise_gate().is_open());
  EXPECT_NE(processor_->vad().position(), 0u);

  // Bypass makes the calls inactive. Only the first of the four resets the state; the other three
  // find the processor already inactive and add no reset.
  processor_->params().bypass = true;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(call(0.1f), ResultCode_Success);
  EXPECT_EQ(counts_.reset, 1u);
  EXPECT_EQ(counts_.process, 5u);
  EXPECT_FALSE(processor_->was_active());
  EXPECT_FALSE(processor_->noise_gate().is_open());
  EXPECT_EQ(processor_->vad().position(), 0u);
  EXPECT_EQ(processor_->vad().run(), 0u);
  const std::vector<float>& history = processor_->stft().input_history();
  EXPECT_TRUE(std::all_of(history.begin(), history.end(), [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(processor_->vad_shared().speech_detected);  // the flag stays

  // Resuming needs no second reset, because the state was already cleared when activity stopped.
  processor_->params().bypass = false;
  ASSERT_EQ(call(0.1f), ResultCode_Success);
  EXPECT_EQ(counts_.process, 6u);
  EXPECT_EQ(counts_.reset, 1u);
}

TEST_F(CountingProcessor, ResetRequestIsServedEvenByARefusedCall) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(0.1f), ResultCode_Success);
  // The request is served before the frame count is judged: the call with 100 frames is refused,
  // yet the flag is cleared, the engine is reset and the dry line is back to its pre-fill.
  processor_->params().reset_request = true;
  std::vector<float> wrong(100, 0.5f);
  EXPECT_EQ(processor_->process_interleaved(wrong.data(), 1, 100), ResultCode_AudioConfigMismatch);
  EXPECT_FALSE(processor_->params().reset_request);
  EXPECT_EQ(counts_.reset, 1u);
  EXPECT_EQ(processor_->dry_delay().rb().channels()[0].len(), processor_->dry_delay().latency());
  EXPECT_TRUE(std::all_of(wrong.begin(), wrong.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(CountingProcessor, ResetRequestRestartsTheDelayFromZeros) {
  processor_->params().enhancement_level = 0.0f;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call(0.5f), ResultCode_Success);
  processor_->params().reset_request = true;
  // After the reset the pre-fill comes out first: three hops of zeros, then the input.
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> frame(480, 0.25f);
    ASSERT_EQ(processor_->process_interleaved(frame.data(), 1, 480), ResultCode_Success);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  // The published delay is 3 * 480 = 1440 samples here, as call and hop are equal. The four calls
  // give 1920 samples, so the last 480 are new input; any 0.5 would be audio from before the
  // reset.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 1440 ? 0.0f : 0.25f) << i;
  EXPECT_EQ(counts_.process, 0u);
}

// Creating a handle switches detection on for the processor, and destroying it doesn't switch it
// off. The engine therefore runs in all six calls, although level 0 doesn't need its output.
TEST_F(CountingProcessor, VadHandleKeepsTheEnginRunningAtLevelZero) {
  processor_->params().enhancement_level = 0.0f;
  VadHandle* vad = nullptr;
  ASSERT_EQ(vad_context_create(&vad, processor_.get()), ResultCode_Success);
  vad_context_destroy(vad);  // enabled stays set
  std::vector<float> out;
  for (int i = 0; i < 6; ++i) {
    std::vector<float> frame = test_signal(480, 1, 48000, 480 * i);
    const std::vector<float> in = frame;
    ASSERT_EQ(processor_->process_interleaved(frame.data(), 1, 480), ResultCode_Success);
    // The delay of 1440 samples is three calls of 480, so call 3 returns the input of call 0. The
    // match is exact because the engine's result doesn't enter the output at level 0.
    if (i >= 3) {
      const std::vector<float> expected = test_signal(480, 1, 48000, 480 * (i - 3));
      EXPECT_EQ(frame, expected) << "call " << i;
    }
  }
  EXPECT_EQ(counts_.process, 6u);
  EXPECT_TRUE(processor_->vad_shared().speech_detected);
}

TEST_F(CountingProcessor, DetectorFollowsLoudAndQuietHops) {
  // The detector sees the gated copy; a steady tone opens the gate and counts as speech, and
  // after a long loud stretch three quiet hops keep it and the fourth drops it (window 6).
  bool speech = false;
  VadHandle* vad = nullptr;
  ASSERT_EQ(vad_context_create(&vad, processor_.get()), ResultCode_Success);
  // Ten loud hops more than fill the window of six, so the countdown below starts from a full
  // window.
  for (int i = 0; i < 10; ++i) {
    std::vector<float> frame = test_signal(480, 1, 48000, 480 * i);
    ASSERT_EQ(processor_->process_interleaved(frame.data(), 1, 480), ResultCode_Success);
  }
  ASSERT_EQ(vad_context_is_speech_detected(vad, &speech), ResultCode_Success);
  EXPECT_TRUE(speech);
  // The gate holds its gain for 100 ms after the signal stops: raise the threshold so that the
  // gate's residue counts as quiet. The first silent call still carries the last frame's tail
  // (the STFT's one-hop latency), so the quiet hops start with the second.
  ASSERT_EQ(vad_context_set_parameter(vad, VadParameter_Sensitivity, 1.0f), ResultCode_Success);
  std::vector<bool> flags;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(call(0.0f), ResultCode_Success);
    ASSERT_EQ(vad_context_is_speech_detected(vad, &speech), ResultCode_Success);
    flags.push_back(speech);
  }
  // The first call still counts as loud. Calls two to four are quiet but leave at least three loud
  // hops among the last six, so the flag holds; the fifth call leaves two and drops it.
  EXPECT_EQ(flags, (std::vector<bool>{true, true, true, true, false, false}));
  vad_context_destroy(vad);
}

// The last value gives the processor a speech gate with a mix of 0.5. Its gain changes over time,
// so the channels stay equal only if both get the same gain at each sample.
TEST(SpeechGateProcessing, RunsOnTheEnhancementPathAndKeepsChannelsIdentical) {
  EngineCounts counts;
  auto processor = make_processor(EngineConfig{48000, 481, 2, std::nullopt, 0.5f}, &counts);
  ASSERT_EQ(processor->initialize(48000, 2, 480, false), ResultCode_Success);
  for (int i = 0; i < 20; ++i) {
    const std::vector<float> mono = test_signal(480, 1, 48000, 480 * i);
    std::vector<float> frame(960);
    for (int f = 0; f < 480; ++f) frame[2 * f] = frame[2 * f + 1] = mono[f];
    ASSERT_EQ(processor->process_interleaved(frame.data(), 2, 480), ResultCode_Success);
    for (int f = 0; f < 480; ++f) {
      ASSERT_EQ(frame[2 * f], frame[2 * f + 1]);
      ASSERT_TRUE(std::isfinite(frame[2 * f]));
    }
  }
  // These checks show that the gate's own detector heard the tone and let it through, so the
  // comparisons above weren't made on a closed gate.
  EXPECT_TRUE(processor->speech_gate()->vad().speech());
  EXPECT_GT(processor->speech_gate()->gain(), 0.0f);
}

// ---------------------------------------------------------------------------------------------

TEST_F(IdentityModel, ProcessCallsAllocateNothingAfterInitialisation) {
  VadHandle* vad = nullptr;
  ASSERT_EQ(vad_context_create(&vad, processor_), ResultCode_Success);
  ASSERT_EQ(processor_initialize(processor_, 44100, 2, 256, true), ResultCode_Success);
  // The 300 frames exceed the limit of 256 so that the refused call at the end also has real
  // storage behind it.
  std::vector<float> interleaved = test_signal(300, 2, 44100);
  std::vector<float> left(256, 0.1f);
  std::vector<float> right(256, -0.1f);
  float* planar[2] = {left.data(), right.data()};
  bool speech = false;
  // Counting starts only after the buffers, the handle and the initialisation have made their
  // allocations. The assertions in the loop run inside the scope too, so passing ones must not
  // allocate either.
  test_support::AllocationScope scope;
  for (int i = 0; i < 300; ++i) {
    // The count steps from 256 down to 256 - 6 * 30 = 76 and starts over every seven calls.
    const std::uint64_t n = 256 - static_cast<std::uint64_t>(i % 7) * 30;
    // The level switches between 1 and 0 every 50 rounds, so both settings and the changes between
    // them are covered.
    processor_->params().enhancement_level = (i / 50) % 2 == 0 ? 1.0f : 0.0f;
    ASSERT_EQ(processor_process_interleaved(processor_, interleaved.data(), 2, n), ResultCode_Success);
    ASSERT_EQ(processor_process_planar(processor_, planar, 2, n), ResultCode_Success);
    ASSERT_EQ(vad_context_is_speech_detected(vad, &speech), ResultCode_Success);
  }
  ASSERT_EQ(processor_process_interleaved(processor_, interleaved.data(), 2, 300),
            ResultCode_AudioConfigMismatch);
  // Read before the handle is destroyed, so that only processing, the speech query and the refused
  // call are counted.
  EXPECT_EQ(scope.count(), 0u);
  vad_context_destroy(vad);
}

}  // namespace
