/*
 * Checks the C++ wrapper around the core: loading a model from bytes, the lifetimes of processors
 * and their VAD contexts, and which audio calls the wrapper refuses before the core sees them. The
 * helpers load one pass-through model and build a fresh processor from it for each test that needs
 * one, so processor state does not carry over between tests. A Status that holds a value is an
 * error, so EXPECT_FALSE around a call means it succeeded. Audio is processed in place, and
 * comparing the buffer with its earlier content shows whether a call touched it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <ostream>
#include <variant>
#include <vector>

#include "model_writer/container_writer.h"
#include "processor/model_fixtures.h"
#include "support/alloc_counter.h"
#include "support/stop_message.h"
#include "velx_sdk/model/loaded_model.h"
#include "velx_sdk/processor/processor.h"
#include "velx_sdk/vad/vad_context.h"

namespace velx_sdk {
namespace {

const model_writer::AlignedBuffer& container() {
  // A pass-through model (no network): quick to load and to run, with a 10 ms hop at 48 kHz.
  static const model_writer::AlignedBuffer bytes = processor_test::identity_container("identity");
  return bytes;
}

// Loads on first use and returns a copy. If loading gives an SdkError, std::get throws, so a
// broken fixture fails the test instead of handing out an unusable model.
LoadedModel model() {
  static const LoadedModel loaded =
      std::get<LoadedModel>(LoadedModel::from_buffer(container().data(), container().size()));
  return loaded;
}

Processor processor() { return std::get<Processor>(Processor::create(model())); }

// The default of 480 frames is 10 ms at 48 kHz, the hop of the pass-through model. A failed
// initialize is recorded as a test failure, but the processor is still returned.
Processor initialised(uint16_t channels, uint64_t frames = 480) {
  Processor p = processor();
  EXPECT_FALSE(p.initialize({48000, channels, frames, false}));
  return p;
}

// Samples are 1, 2, 3 and so on, never zero, so a zeroed or altered frame differs from the
// original; n = 0 gives an empty buffer.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// Maps success to 0 so that one comparison covers both outcomes. This needs an enum without a kind
// of value 0.
SdkError::Kind kind_of(const Status& status) {
  return status ? status->kind() : static_cast<SdkError::Kind>(0);
}

// Loaded models are never released: tests keep them reachable for the rest of the process.
void keep(const LoadedModel& model) {
  // A pointer, not a vector object, so no destructor runs at exit and drops the models.
  static auto* kept = new std::vector<LoadedModel>;
  kept->push_back(model);
}

TEST(LoadedModel, LoadsAValidContainer) {
  auto result = LoadedModel::from_buffer(container().data(), container().size());
  ASSERT_TRUE(std::holds_alternative<LoadedModel>(result));
  keep(std::get<LoadedModel>(result));
  EXPECT_NE(std::get<LoadedModel>(result).handle(), nullptr);
}

TEST(LoadedModel, RefusalsBecomeTheirErrors) {
  // Unaligned: the same bytes 16 past a multiple of 64.
  model_writer::AlignedBuffer shifted(container().size() + 64);
  std::memcpy(shifted.data() + 16, container().data(), container().size());
  auto unaligned = LoadedModel::from_buffer(shifted.data() + 16, container().size());
  ASSERT_TRUE(std::holds_alternative<SdkError>(unaligned));
  EXPECT_EQ(std::get<SdkError>(unaligned).kind(), SdkError::Kind::ModelDataUnaligned);

  model_writer::AlignedBuffer corrupted(container().size());
  std::memcpy(corrupted.data(), container().data(), container().size());
  // Flips one bit in the payload; the length and alignment stay valid, so the refusal comes from
  // the content.
  corrupted.data()[corrupted.size() - 1] ^= 0x40;
  auto invalid = LoadedModel::from_buffer(corrupted.data(), corrupted.size());
  ASSERT_TRUE(std::holds_alternative<SdkError>(invalid));
  EXPECT_EQ(std::get<SdkError>(invalid).kind(), SdkError::Kind::ModelInvalid);
}

TEST(LoadedModel, NullBytesStopAsAWrapperDefect) {
  EXPECT_NE(test_support::stop_message([] { (void)LoadedModel::from_buffer(nullptr, 0); }).find("null pointer"),
            std::string::npos);
}

TEST(Processor, StartsUninitialisedAndRefusesAudioWithoutACoreCall) {
  Processor p = processor();
  EXPECT_FALSE(p.initialized());
  EXPECT_EQ(p.num_channels(), 0);
  // 0, 480 and 960 would be plausible lengths and 7 an odd one; getting the same error for each
  // shows that the initialisation check comes before the layout check.
  for (size_t n : {0, 7, 480, 960}) {
    auto buffer = ramp(n);
    EXPECT_EQ(kind_of(p.process_interleaved(buffer)), SdkError::Kind::ModelNotInitialized) << n;
    EXPECT_EQ(buffer, ramp(n));
  }
  std::vector<std::span<float>> none;
  EXPECT_EQ(kind_of(p.process_planar(none)), SdkError::Kind::ModelNotInitialized);
}

struct LayoutCase {
  const char* name;
  uint16_t channels;
  std::vector<size_t> planar_lengths;  // empty: one interleaved buffer of `interleaved` samples
  size_t interleaved;
  SdkError::Kind expected;              // 0: success
  bool frame_changes;  // the frame reached the core, which changed it

  // Lets GoogleTest print the case name instead of the raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }
};

class ChannelLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(ChannelLayout, IsCheckedBeforeTheCore) {
  const LayoutCase& c = GetParam();
  Processor p = initialised(c.channels);
  ASSERT_TRUE(p.initialized());
  ASSERT_EQ(p.num_channels(), c.channels);
  std::vector<std::vector<float>> buffers;
  if (c.planar_lengths.empty()) {
    buffers.push_back(ramp(c.interleaved));
  } else {
    for (size_t n : c.planar_lengths) buffers.push_back(ramp(n));
  }
  const auto original = buffers;
  Status status;
  if (c.planar_lengths.empty()) {
    status = p.process_interleaved(buffers[0]);
  } else {
    // The spans point into `buffers`, so whatever the call writes shows up in the comparison
    // below.
    std::vector<std::span<float>> channels(buffers.begin(), buffers.end());
    status = p.process_planar(channels);
  }
  EXPECT_EQ(kind_of(status), c.expected);
  if (c.frame_changes) {
    EXPECT_NE(buffers, original) << "the frame did not reach the core";
  } else {
    EXPECT_EQ(buffers, original) << "the frame changed";
  }
}

using K = SdkError::Kind;
// Same value that kind_of gives for success.
const K kOk = static_cast<K>(0);
// With 2 channels, 7 samples do not divide evenly and are refused with the frame intact, while 958
// / 2 = 479 does divide and gets through to the core, which expects 480. Planar input needs one
// slice per channel, all of equal length. The 17-channel case initialises without error, yet its
// planar call is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelLayout,
    testing::Values(
        LayoutCase{"Interleaved7SamplesOn2Channels", 2, {}, 7, K::AudioConfigMismatch, false},
        LayoutCase{"Interleaved960SamplesOn2Channels", 2, {}, 960, kOk, true},
        // 958 samples are 479 frames: the core refuses them and zeroes the frame.
        LayoutCase{"Interleaved958SamplesOn2Channels", 2, {}, 958, K::AudioConfigMismatch, true},
        // An empty frame passes the wrapper; the core refuses its frame count of 0.
        LayoutCase{"InterleavedEmptyOn2Channels", 2, {}, 0, K::AudioConfigMismatch, false},
        LayoutCase{"Planar3SlicesOn2Channels", 2, {480, 480, 480}, 0, K::AudioConfigMismatch,
                   false},
        LayoutCase{"Planar1SliceOn2Channels", 2, {480}, 0, K::AudioConfigMismatch, false},
        LayoutCase{"PlanarUnequalSlices", 2, {480, 479}, 0, K::AudioConfigMismatch, false},
        LayoutCase{"Planar2SlicesOn2Channels", 2, {480, 480}, 0, kOk, true},
        LayoutCase{"Planar17Channels", 17, std::vector<size_t>(17, 480), 0,
                   K::AudioConfigUnsupported, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Processor, FailedReinitialisationKeepsTheWrapperState) {
  Processor p = initialised(2);
  // The refused configuration names 1 channel, so a wrapper that stored it too early would show up
  // in the checks below.
  EXPECT_EQ(kind_of(p.initialize({7999, 1, 480, false})), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_TRUE(p.initialized());
  EXPECT_EQ(p.num_channels(), 2);
  // The wrapper's checks still use 2 channels; the core itself refuses audio now.
  auto odd = ramp(7);
  EXPECT_EQ(kind_of(p.process_interleaved(odd)), SdkError::Kind::AudioConfigMismatch);
  // 960 samples pass the wrapper's check for 2 channels, so this error comes from the core.
  auto frame = ramp(960);
  EXPECT_EQ(kind_of(p.process_interleaved(frame)), SdkError::Kind::ModelNotInitialized);
}

TEST(Processor, ReinitialisationChangesTheChannelCount) {
  Processor p = initialised(2);
  EXPECT_FALSE(p.initialize({16000, 3, 160, false}));
  EXPECT_EQ(p.num_channels(), 3);
  // 3 channels of 160 frames, interleaved.
  auto frame = ramp(480);
  EXPECT_FALSE(p.process_interleaved(frame));
}

TEST(Processor, MovedFromValueReleasesNothing) {
  Processor a = initialised(1);
  Processor b = std::move(a);
  a.release();  // nothing to release: the handle moved on
  EXPECT_TRUE(b.initialized());
  auto frame = ramp(480);
  EXPECT_FALSE(b.process_interleaved(frame));
  b.release();
  // A repeated release must find nothing left to free.
  b.release();
}

TEST(Processor, ProcessingAllocatesNothing) {
  Processor p = initialised(2);
  VadContext vad = p.vad_context();
  std::vector<float> interleaved(960, 0.125f), left(480, 0.25f), right(480, -0.25f);
  const std::span<float> planar[] = {left, right};
  // One frame is run before counting starts, so allocations made on first use are left out.
  ASSERT_FALSE(p.process_interleaved(interleaved));
  test_support::AllocationScope scope;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(p.process_interleaved(interleaved));
    ASSERT_FALSE(p.process_planar(planar));
    (void)vad.is_speech_detected();
  }
  // Covers 30 calls plus the passing assertions between them, so those must not allocate either.
  EXPECT_EQ(scope.count(), 0u);
}

TEST(VadContext, ParametersAreCheckedByTheCore) {
  Processor p = initialised(1);
  VadContext vad = p.vad_context();
  EXPECT_FALSE(vad.set_parameter(VadParameter::Sensitivity, 15.0f));
  // 15 was accepted and 20 is refused, so the upper limit lies between them.
  const Status refused = vad.set_parameter(VadParameter::Sensitivity, 20.0f);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SdkError::Kind::ParameterOutOfRange);
  EXPECT_EQ(refused->message(),
            "Parameter value is outside the acceptable range. Check documentation for valid "
            "values.");
  EXPECT_FALSE(vad.set_parameter(VadParameter::SpeechHoldDuration, 0.2f));
  EXPECT_EQ(kind_of(vad.set_parameter(VadParameter::MinimumSpeechDuration, 1.01f)),
            SdkError::Kind::ParameterOutOfRange);
}

TEST(VadContext, FollowsTheSpeechOfItsProcessor) {
  Processor p = initialised(1);
  VadContext vad = p.vad_context();
  EXPECT_FALSE(vad.is_speech_detected());
  std::vector<float> loud(480, 0.25f);
  // Ten frames are 100 ms of constant signal; the context created beforehand must see the result
  // without being fetched again.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.process_interleaved(loud));
  EXPECT_TRUE(vad.is_speech_detected());
}

TEST(VadContext, OutlivesItsProcessorAndTheOtherWayRound) {
  // Optional, so that the context can be created inside the block and outlive the processor
  // destroyed at its end.
  std::optional<VadContext> first;
  {
    Processor p = initialised(1);
    first.emplace(p.vad_context());
    VadContext second = p.vad_context();
    // Releasing one context must leave the processor and the other context working.
    second.release();
    std::vector<float> frame(480, 0.0f);
    EXPECT_FALSE(p.process_interleaved(frame));
  }
  EXPECT_FALSE(first->is_speech_detected());
  EXPECT_FALSE(first->set_parameter(VadParameter::Sensitivity, 3.0f));
}

}  // namespace
}  // namespace velx_sdk
