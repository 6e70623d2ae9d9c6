/*
 * Exercises the C interface of the processor and its voice-activity handles, looking at result
 * codes, at what happens to the caller's audio and at the reference counts behind the handles. The
 * fixture supplies a processor that is not yet initialised, so a test must configure it before
 * audio is accepted. A refused configuration also undoes an earlier good one. Voice-activity
 * handles share state with the processor and stay usable after it is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "processor/model_handle.h"
#include "processor_fixtures.h"
#include "support/stop_message.h"
#include "velora/core.h"

extern "C" int core_header_null_calls_failing(void);

namespace {

using processor_test::create_model;
using processor_test::create_processor;
using processor_test::identity_container;

TEST(CoreApi, NullArgumentsFromCGiveNullPointerAndCreateNothing) {
  EXPECT_EQ(core_header_null_calls_failing(), 0);
}

TEST(ModelCreate, ProcessorsTakeAndGiveBackExactlyOneReference) {
  ModelHandle* model = create_model(identity_container("corvel-test"));
  ASSERT_NE(model, nullptr);
  // With no place to put the processor, the call must fail without keeping a reference to the
  // model, so the count stays at 1.
  EXPECT_EQ(processor_create(nullptr, model), ResultCode_NullPointer);
  EXPECT_EQ(model->model.strong_count(), 1u);

  std::vector<EnhancementProcessor*> live;
  for (int cycle = 0; cycle < 200; ++cycle) {
    live.push_back(create_processor(model));
    ASSERT_NE(live.back(), nullptr);
    // Destroys the oldest processor on every third cycle, so creation and destruction interleave
    // and do not simply nest. 66 of the 200 go this way, leaving 134 alive and a strong count of
    // 135 before the final loop.
    if (cycle % 3 == 2) {
      processor_destroy(live.front());
      live.erase(live.begin());
    }
    EXPECT_EQ(model->model.strong_count(), 1u + live.size());
  }
  for (EnhancementProcessor* p : live) processor_destroy(p);
  EXPECT_EQ(model->model.strong_count(), 1u);
  EXPECT_EQ(model->model.weak_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Processor calls

constexpr char kProcessorApiModel[] = "corvel-test";
using ProcessorApi = processor_test::IdentityProcessorTest<kProcessorApiModel>;

struct InitCase {
  const char* name;
  std::uint32_t sample_rate;
  std::uint16_t num_channels;
  std::uint64_t num_frames;
  ResultCode expected;
};

std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.name; }

// Joins the processor fixture with a parameter, so each row gets a processor of its own.
class InitializeCodes : public ProcessorApi, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeCodes, RefusalLeavesTheProcessorUninitialised) {
  const InitCase& c = GetParam();
  // Starts from a working configuration; otherwise the check after a refusal could not tell a
  // dropped configuration from one that never existed.
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 480, false), ResultCode_Success);
  EXPECT_EQ(processor_initialize(processor_, c.sample_rate, c.num_channels, c.num_frames, false),
            c.expected);
  EXPECT_EQ(processor_->initialized(), c.expected == ResultCode_Success);
  // The cap keeps frames_huge from asking for 2^64 - 1 samples. The process call below still
  // passes the uncapped count, which relies on the missing initialisation being noticed before the
  // buffer is touched. Zero channels or frames give an empty vector, and that call is skipped.
  std::vector<float> audio(c.num_channels * std::min<std::uint64_t>(c.num_frames, 1 << 20), 0.5f);
  if (c.expected != ResultCode_Success && !audio.empty()) {
    const std::vector<float> before = audio;
    EXPECT_EQ(processor_process_interleaved(processor_, audio.data(), c.num_channels, c.num_frames),
              ResultCode_ModelNotInitialized);
    // An uninitialised processor leaves the audio as it was, unlike a frame-count mismatch, which
    // silences it.
    EXPECT_EQ(audio, before);
  }
}

// The rate limits 8000 and 192000 are inclusive. The frame limit is ten seconds at the given rate:
// at 48000 Hz, 480000 frames pass and 480001 do not.
INSTANTIATE_TEST_SUITE_P(
    Codes, InitializeCodes,
    ::testing::Values(InitCase{"rate_8000", 8000, 1, 80, ResultCode_Success},
                      InitCase{"rate_192000", 192000, 2, 1920, ResultCode_Success},
                      InitCase{"rate_7999", 7999, 1, 80, ResultCode_AudioConfigUnsupported},
                      InitCase{"rate_192001", 192001, 1, 80, ResultCode_AudioConfigUnsupported},
                      InitCase{"rate_0", 0, 1, 80, ResultCode_AudioConfigUnsupported},
                      InitCase{"channels_0", 48000, 0, 480, ResultCode_AudioConfigUnsupported},
                      InitCase{"frames_0", 48000, 1, 0, ResultCode_AudioConfigUnsupported},
                      InitCase{"frames_10_seconds", 48000, 1, 480000, ResultCode_Success},
                      InitCase{"frames_over_10_seconds", 48000, 1, 480001,
                               ResultCode_AudioConfigUnsupported},
                      InitCase{"frames_huge", 48000, 1, std::numeric_limits<std::uint64_t>::max(),
                               ResultCode_AudioConfigUnsupported}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessorApi, ConfigurationsThatWouldExhaustMemoryAreRefused) {
  struct Case {
    std::uint32_t sample_rate;
    std::uint16_t num_channels;
    std::uint64_t num_frames;
  };
  // Rate, channels and frames are each acceptable taken singly, with no row above ten seconds; it
  // is the combination that is refused. 4096 channels of 480000 frames, for example, are
  // 1966080000 samples, close to 8 GB as floats for a single copy.
  for (const Case c : {Case{48000, 65535, 480}, Case{48000, 4096, 480000}, Case{192000, 65535, 1920000},
                       Case{32768, 47872, 131552}}) {
    SCOPED_TRACE(::testing::Message() << c.sample_rate << " Hz, " << c.num_channels << " x " << c.num_frames);
    // Repeated for each row because the refusal before it left the processor uninitialised.
    ASSERT_EQ(processor_initialize(processor_, 48000, 1, 480, false), ResultCode_Success);
    EXPECT_EQ(processor_initialize(processor_, c.sample_rate, c.num_channels, c.num_frames, false),
              ResultCode_AudioConfigUnsupported);
    EXPECT_FALSE(processor_->initialized());
  }
  // Many channels with short frames stay well inside the bound and process.
  ASSERT_EQ(processor_initialize(processor_, 48000, 256, 480, false), ResultCode_Success);
  std::vector<float> audio(256 * 480, 0.25f);
  EXPECT_EQ(processor_process_interleaved(processor_, audio.data(), 256, 480), ResultCode_Success);
}

TEST_F(ProcessorApi, ProcessCallsCheckPointersThenInitialisationThenFrameCount) {
  std::vector<float> audio(2 * 480, 0.25f);
  std::vector<float> right(480, 0.25f);
  float* channels[2] = {audio.data(), right.data()};
  float* with_null[2] = {audio.data(), nullptr};
  const std::vector<float> before = audio;

  // Run before initialisation on purpose: a null pointer must be reported even though the
  // processor is not ready either.
  EXPECT_EQ(processor_process_interleaved(nullptr, audio.data(), 2, 480), ResultCode_NullPointer);
  EXPECT_EQ(processor_process_interleaved(processor_, nullptr, 2, 480), ResultCode_NullPointer);
  EXPECT_EQ(processor_process_planar(nullptr, channels, 2, 480), ResultCode_NullPointer);
  EXPECT_EQ(processor_process_planar(processor_, nullptr, 2, 480), ResultCode_NullPointer);
  EXPECT_EQ(processor_process_interleaved(processor_, audio.data(), 2, 480),
            ResultCode_ModelNotInitialized);
  EXPECT_EQ(processor_process_planar(processor_, channels, 2, 480), ResultCode_ModelNotInitialized);
  EXPECT_EQ(audio, before);

  ASSERT_EQ(processor_initialize(processor_, 48000, 2, 480, false), ResultCode_Success);
  // The first channel is valid, yet it must stay unchanged: the null in the second is found before
  // any sample is written.
  EXPECT_EQ(processor_process_planar(processor_, with_null, 2, 480), ResultCode_NullPointer);
  EXPECT_EQ(audio, before);
  // The mismatch silences just the frames the call declared, 2 * 479 = 958 samples. Clearing the
  // configured 480 frames instead would write past what the caller described.
  EXPECT_EQ(processor_process_interleaved(processor_, audio.data(), 2, 479),
            ResultCode_AudioConfigMismatch);
  EXPECT_TRUE(std::all_of(audio.begin(), audio.begin() + 2 * 479, [](float x) { return x == 0.0f; }));
  EXPECT_EQ(audio[2 * 479], 0.25f);  // beyond the call's frames: not the caller's buffer
  EXPECT_EQ(processor_process_planar(processor_, channels, 2, 240), ResultCode_AudioConfigMismatch);
  EXPECT_TRUE(std::all_of(right.begin(), right.begin() + 240, [](float x) { return x == 0.0f; }));
  EXPECT_EQ(right[240], 0.25f);
  // A mismatch, unlike a refused initialisation, keeps the configuration, so a call of the right
  // size works straight away.
  EXPECT_EQ(processor_process_interleaved(processor_, audio.data(), 2, 480), ResultCode_Success);
}

TEST_F(ProcessorApi, PlanarCallWithMoreThanSixteenChannelsStops) {
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 480, false), ResultCode_Success);
  std::vector<float> samples(480, 0.5f);
  // All 17 entries point to the same samples, which is enough because the call must stop before
  // using them. The processor has one channel, so the limit on the channel count is also seen to
  // come before the mismatch check, and as a stop, not a result code.
  std::vector<float*> channels(17, samples.data());
  EXPECT_EQ(test_support::stop_message([&] {
              processor_process_planar(processor_, channels.data(), 17, 480);
            }),
            "num_channels exceeds MAX_CHANNELS");
  EXPECT_EQ(samples, std::vector<float>(480, 0.5f));
}

// ---------------------------------------------------------------------------------------------
// Voice-activity handles

TEST_F(ProcessorApi, HoldBoundFollowsInitialisation) {
  // The handle is created before any initialisation and kept through all of them, so the changing
  // bound must reach an existing handle.
  VadHandle* vad = nullptr;
  ASSERT_EQ(vad_context_create(&vad, processor_), ResultCode_Success);
  // Until the processor is initialised, the upper bound lies at or above 0.05 and below 0.06.
  EXPECT_EQ(vad_context_set_parameter(vad, VadParameter_SpeechHoldDuration, 0.05f), ResultCode_Success);
  EXPECT_EQ(vad_context_set_parameter(vad, VadParameter_SpeechHoldDuration, 0.06f),
            ResultCode_ParameterOutOfRange);
  // Once initialised, 0.2 is accepted and 0.21 refused at each of these rates, although 480 frames
  // last 2.5 ms at 192000 Hz and 60 ms at 8000 Hz.
  for (std::uint32_t rate : {48000u, 44100u, 16000u, 8000u, 192000u}) {
    ASSERT_EQ(processor_initialize(processor_, rate, 1, 480, false), ResultCode_Success);
    EXPECT_EQ(vad_context_set_parameter(vad, VadParameter_SpeechHoldDuration, 0.2f),
              ResultCode_Success) << rate;
    EXPECT_EQ(vad_context_set_parameter(vad, VadParameter_SpeechHoldDuration, 0.21f),
              ResultCode_ParameterOutOfRange) << rate;
  }
  // Read from the processor's side: the handle's write landed in the shared state, and the refused
  // 0.21 did not replace it.
  EXPECT_EQ(processor_->vad_shared().speech_hold_duration, 0.2f);
  vad_context_destroy(vad);
}

TEST_F(ProcessorApi, HandleOutlivesItsProcessor) {
  VadHandle* first = nullptr;
  VadHandle* second = nullptr;
  // Starts as true so that the false expected below can only come from the call writing its
  // result.
  bool speech = true;
  EXPECT_EQ(vad_context_create(nullptr, processor_), ResultCode_NullPointer);
  EXPECT_EQ(vad_context_create(&first, nullptr), ResultCode_NullPointer);
  ASSERT_EQ(vad_context_create(&first, processor_), ResultCode_Success);
  ASSERT_EQ(vad_context_create(&second, processor_), ResultCode_Success);
  EXPECT_EQ(vad_context_is_speech_detected(first, nullptr), ResultCode_NullPointer);
  EXPECT_EQ(vad_context_is_speech_detected(first, &speech), ResultCode_Success);
  EXPECT_FALSE(speech);
  // One reference is the processor's own and the other two belong to the handles.
  EXPECT_EQ(first->shared.strong_count(), 3u);

  // Loud audio sets the flag; then the processor goes.
  ASSERT_EQ(processor_initialize(processor_, 48000, 1, 480, false), ResultCode_Success);
  std::vector<float> audio = processor_test::test_signal(480, 1, 48000);
  for (int call = 0; call < 4; ++call) {
    ASSERT_EQ(processor_process_interleaved(processor_, audio.data(), 1, 480), ResultCode_Success);
  }
  processor_destroy(processor_);
  // Cleared because the object is gone and the fixture's pointer must not be used again.
  processor_ = nullptr;
  // Destroying the processor gives up its one reference; the shared state lives on through the two
  // handles.
  EXPECT_EQ(first->shared.strong_count(), 2u);
  EXPECT_EQ(vad_context_is_speech_detected(second, &speech), ResultCode_Success);
  EXPECT_TRUE(speech);
  vad_context_destroy(second);
  // Setting a parameter and checking its range still work with no processor behind the handle.
  EXPECT_EQ(vad_context_set_parameter(first, VadParameter_Sensitivity, 3.0f), ResultCode_Success);
  EXPECT_EQ(vad_context_set_parameter(first, VadParameter_Sensitivity, 16.0f),
            ResultCode_ParameterOutOfRange);
  EXPECT_EQ(first->shared.strong_count(), 1u);
  // The last detection result is kept in the shared state, so it survives both the processor and
  // the other handle.
  EXPECT_EQ(vad_context_is_speech_detected(first, &speech), ResultCode_Success);
  EXPECT_TRUE(speech);
  vad_context_destroy(first);
}

}  // namespace
