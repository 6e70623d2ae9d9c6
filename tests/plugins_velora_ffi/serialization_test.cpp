// The wire layouts and the failed-argument messages, through the constructor and the
// processing exports of the boundary built around the stand-in core.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

using StandinCount = int64_t();
using StandinMask = uint32_t();

// What one constructor call left behind. The refusals tested here pair a zero handle with a
// non-zero code; a success has code kSuccess and an empty message, and its handle must go through
// free_enhancer.
struct Construction {
  uint64_t handle;
  int8_t code;
  std::string message;
};

// Encodes nothing itself: the caller supplies the exact bytes, so malformed settings can be sent
// as easily as valid ones. The buffer goes with the call and is not released here.
Construction construct(const std::vector<uint8_t>& bytes) {
  const FfiLibrary& lib = standin_library();
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(bytes), &status);
  // The code is copied before take_message gets the status, so the result does not depend on what
  // collecting the message does to it.
  const int8_t code = status.code;
  return {handle, code, take_message(lib, status)};
}

// Balances one successful construction. The release reports through a status of its own, so a
// failing free shows up as a test failure too.
void free_enhancer(uint64_t handle) {
  CallStatus status = fresh_status();
  standin_library().free(handle, &status);
  EXPECT_EQ(status.code, kSuccess);
}

// Conversion failures name the argument on the first line and give the reason on the second; the
// tests below supply just the reason.
std::string settings_failure(const std::string& reason) { return "Failed to convert arg 'settings':\n" + reason; }

TEST(Serialization, SettingsExampleIsSeventeenBytesAndConstructs) {
  Settings settings;
  settings.model = 2;  // CorvelS
  // Fields are big-endian and packed without padding: 00 00 bb 80 is 48000 Hz, 00 02 is two
  // channels, 00 00 01 e0 is 480 frames and 00 00 00 02 is the model. The last three zeros are the
  // tags of the absent optional fields, giving 4 + 2 + 4 + 4 + 3 = 17 bytes.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0xbb, 0x80, 0x00, 0x02, 0x00, 0x00, 0x01,
                                         0xe0, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  ASSERT_EQ(settings.bytes(), expected);
  const Construction made = construct(expected);
  EXPECT_EQ(made.code, kSuccess);
  EXPECT_EQ(made.message, "");
  ASSERT_NE(made.handle, 0u);
  free_enhancer(made.handle);
}

TEST(Serialization, JunkAfterTheSettingsIsRefused) {
  std::vector<uint8_t> bytes = Settings{}.bytes();
  // The first 17 bytes still decode in full, so the refusal comes from the check for leftovers,
  // which counts one.
  bytes.push_back(0);
  const Construction made = construct(bytes);
  EXPECT_EQ(made.handle, 0u);
  EXPECT_EQ(made.code, kUnexpected);
  EXPECT_EQ(made.message, settings_failure("junk data left in buffer after lifting (count: 1)"));
}

// Every cut of the 17 bytes reports the field it cut: bytes left in it and bytes it needs.
TEST(Serialization, EveryCutOfTheSettingsNamesTheMissingBytes) {
  struct Field {
    size_t offset, size;
  };
  // The layout with all optional fields absent: rate, channels, frames, model, then three one-byte
  // tags. The offsets must stay contiguous and end at 17, or the search below picks the wrong
  // field.
  const Field fields[] = {{0, 4}, {4, 2}, {6, 4}, {10, 4}, {14, 1}, {15, 1}, {16, 1}};
  const std::vector<uint8_t> full = Settings{}.bytes();
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Finds the first field that does not fit wholly before the cut. With cut = 5 the rate fits (0
    // + 4 <= 5) but the channel count does not (4 + 2 > 5), so the message reads "(1 < 2)". The
    // search ends inside the table because cut stays below 17.
    size_t field = 0;
    while (fields[field].offset + fields[field].size <= cut) ++field;
    const Construction made = construct({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)});
    EXPECT_EQ(made.code, kUnexpected);
    EXPECT_EQ(made.message, settings_failure("not enough bytes remaining in buffer (" +
                                             std::to_string(cut - fields[field].offset) + " < " +
                                             std::to_string(fields[field].size) + ")"));
  }
}

TEST(Serialization, ModelNumbersOutsideTheEnumAreRefused) {
  // 0 and 4 sit just outside the valid range 1 to 3. -1 must be printed with its sign, which shows
  // that the number is read as a signed 32-bit value.
  for (int32_t model : {0, 4, -1, 2147483647}) {
    Settings settings;
    settings.model = model;
    const Construction made = construct(settings.bytes());
    EXPECT_EQ(made.code, kUnexpected);
    EXPECT_EQ(made.message, settings_failure("Invalid EnhancerModel enum value: " + std::to_string(model)));
  }
  for (int32_t model : {1, 2, 3}) {
    Settings settings;
    settings.model = model;
    const Construction made = construct(settings.bytes());
    EXPECT_EQ(made.code, kSuccess) << made.message;
    free_enhancer(made.handle);
  }
}

TEST(Serialization, OptionalTagsOtherThanZeroOrOneAreRefused) {
  // These offsets hold tags only while the fields before them are absent, as in the default
  // settings; a present field would push the later tags back by four bytes.
  for (size_t tag_offset : {14u, 15u, 16u}) {
    for (uint8_t tag : {2, 255}) {
      std::vector<uint8_t> bytes = Settings{}.bytes();
      // At offset 16 no bytes follow the tag, yet the tag is still what gets reported: it is
      // judged before any float is read.
      bytes[tag_offset] = tag;
      const Construction made = construct(bytes);
      EXPECT_EQ(made.code, kUnexpected);
      EXPECT_EQ(made.message, settings_failure("unexpected tag byte for Option"));
    }
  }
}

// A present field is a tag 1 and the float's big-endian bits: 3f 80 00 00 is exactly 1.0,
// the lowest sensitivity the stand-in accepts (0.99999994 would be refused).
TEST(Serialization, PresentVadFieldsCarryTheFloatBits) {
  const FfiLibrary& lib = standin_library();
  auto* applied = lib.function<StandinMask>("standin_applied_parameters");
  ASSERT_NE(applied, nullptr);
  std::vector<uint8_t> bytes = Settings{}.bytes();
  // Keeps the 14 fixed bytes and the first absent tag. The insertion then adds the second tag, its
  // four float bytes and the third, absent tag: 15 + 6 = 21.
  bytes.resize(15);
  bytes.insert(bytes.end(), {0x01, 0x3f, 0x80, 0x00, 0x00, 0x00});
  ASSERT_EQ(bytes.size(), 21u);
  const Construction made = construct(bytes);
  EXPECT_EQ(made.code, kSuccess) << made.message;
  // Only bit 1 is set, so the value reached the parameter with id 1 and the absent fields applied
  // nothing.
  EXPECT_EQ(applied(), 0b010u);
  free_enhancer(made.handle);

  bytes[17] = 0x7f;  // 3f 7f ff ff: just below 1.0
  bytes[18] = 0xff;
  bytes[19] = 0xff;
  const Construction refused = construct(bytes);
  // These bytes decode correctly and the core turns the value down, hence kError with a model
  // message and not the kUnexpected of a failed conversion.
  EXPECT_EQ(refused.code, kError);
  EXPECT_EQ(refused.message,
            "Model error: Parameter value is outside the acceptable range. Check documentation for valid values.");
}

TEST(Serialization, AllThreeVadFieldsMakeTheLongestSettings) {
  Settings settings;
  settings.speech_hold_duration = 0.1f;
  settings.sensitivity = 6.0f;
  settings.minimum_speech_duration = 0.0f;
  // Each present field adds four float bytes to its tag: 17 + 3 * 4 = 29.
  ASSERT_EQ(settings.bytes().size(), 29u);
  const Construction made = construct(settings.bytes());
  EXPECT_EQ(made.code, kSuccess) << made.message;
  EXPECT_EQ(standin_library().function<StandinMask>("standin_applied_parameters")(), 0b111u);
  free_enhancer(made.handle);
}

TEST(Serialization, InconsistentSettingsBuffersAreInternalFailuresAndLeftAlone) {
  const FfiLibrary& lib = standin_library();
  // Held across the whole loop, because the first case borrows its data pointer with a length one
  // above the capacity.
  const ByteBuffer real = lib.buffer(Settings{}.bytes());
  struct Case {
    ByteBuffer buffer;
    const char* message;
  };
  for (const Case& c : {Case{{real.capacity, real.capacity + 1, real.data}, "ByteBuffer length exceeds its capacity"},
                        Case{{4, 0, nullptr}, "ByteBuffer has a null data pointer and a non-zero capacity"},
                        Case{{0, 4, nullptr}, "ByteBuffer has a null data pointer and a non-zero length"}}) {
    CallStatus status = fresh_status();
    // Refused before any field is decoded, so the message lacks the "Failed to convert arg"
    // prefix.
    EXPECT_EQ(lib.enhancer_new(c.buffer, &status), 0u);
    EXPECT_EQ(status.code, kUnexpected);
    EXPECT_EQ(take_message(lib, status), c.message);
  }
  // Had the refused call released the memory, this would read a freed buffer; getting the same
  // bytes back shows that ownership stayed with the caller.
  EXPECT_EQ(lib.take(real), Settings{}.bytes());

  // A null buffer without capacity or length is an empty one.
  CallStatus status = fresh_status();
  EXPECT_EQ(lib.enhancer_new({0, 0, nullptr}, &status), 0u);
  EXPECT_EQ(take_message(lib, status), settings_failure("not enough bytes remaining in buffer (0 < 4)"));
}

// Frame and channel arguments of the processing calls, on a 2-channel, 480-frame enhancer.
class AudioArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    const Construction made = construct(Settings{}.bytes());
    ASSERT_EQ(made.code, kSuccess) << made.message;
    handle_ = made.handle;
  }
  void TearDown() override { free_enhancer(handle_); }

  // Runs one call on a clone; returns its code and message.
  std::pair<int8_t, std::string> call(void (*method)(uint64_t, ByteBuffer, CallStatus*),
                                      const std::vector<uint8_t>& bytes) {
    const FfiLibrary& lib = standin_library();
    CallStatus status = fresh_status();
    // The clone goes with the call and is not freed here, which keeps handle_ valid for further
    // calls and for TearDown.
    method(lib.clone(handle_), lib.buffer(bytes), &status);
    const int8_t code = status.code;
    return {code, take_message(lib, status)};
  }

  uint64_t handle_ = 0;
  // Audio records refer to samples and do not contain them, so these vectors must outlive the
  // calls that use them.
  std::vector<float> left_ = std::vector<float>(480, 0.5f);
  std::vector<float> right_ = std::vector<float>(480, 0.25f);
};

TEST_F(AudioArguments, FrameRecordsAreSixteenBytes) {
  const FfiLibrary& lib = standin_library();
  // 960 samples are 2 channels of 480 frames, the shape the fixture's enhancer was built with.
  std::vector<float> frame(960, 0.0f);
  std::vector<uint8_t> bytes = Wire{}.audio(frame.data(), frame.size()).bytes;
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(call(lib.process, bytes), std::make_pair(kSuccess, std::string()));

  bytes.push_back(1);
  bytes.push_back(2);
  EXPECT_EQ(call(lib.process, bytes),
            std::make_pair(kUnexpected,
                           std::string("Failed to convert arg 'frame':\njunk data left in buffer after lifting (count: 2)")));
  // Cuts the 18 bytes to 12: the first 8-byte half of the record is whole and the second has 4
  // bytes left, hence "(4 < 8)".
  bytes.resize(12);
  EXPECT_EQ(call(lib.process, bytes),
            std::make_pair(kUnexpected,
                           std::string("Failed to convert arg 'frame':\nnot enough bytes remaining in buffer (4 < 8)")));
}

TEST_F(AudioArguments, ChannelSequences) {
  const FfiLibrary& lib = standin_library();
  const std::string channels = "Failed to convert arg 'channels':\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int8_t code;
    std::string message;
  };
  const std::string mismatch =
      "Model error: Audio buffer configuration differs from the one provided during initialization";
  // The kUnexpected rows fail while the bytes are decoded; the mismatch rows decode well and are
  // refused by the core, which wants exactly two channels. The huge count must fail like any other
  // short sequence, at the first missing record, and the surplus record is reported by its 16
  // bytes.
  const Case cases[] = {
      {"two channels", Wire{}.i32(2).audio(left_.data(), 480).audio(right_.data(), 480).bytes, kSuccess, ""},
      {"negative count", Wire{}.i32(-1).bytes, kUnexpected, channels + "out of range integral type conversion attempted"},
      {"empty sequence", Wire{}.i32(0).bytes, kError, mismatch},
      {"one channel", Wire{}.i32(1).audio(left_.data(), 480).bytes, kError, mismatch},
      {"count above the records", Wire{}.i32(2).audio(left_.data(), 480).bytes, kUnexpected,
       channels + "not enough bytes remaining in buffer (0 < 8)"},
      {"huge count", Wire{}.i32(2147483647).audio(left_.data(), 480).bytes, kUnexpected,
       channels + "not enough bytes remaining in buffer (0 < 8)"},
      {"record beyond the count", Wire{}.i32(1).audio(left_.data(), 480).audio(right_.data(), 480).bytes, kUnexpected,
       channels + "junk data left in buffer after lifting (count: 16)"},
      {"cut count", {0, 0, 0}, kUnexpected, channels + "not enough bytes remaining in buffer (3 < 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = call(lib.process_planar, c.bytes);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(AudioArguments, ModelErrorsLowerToTheirVariantAndText) {
  const FfiLibrary& lib = standin_library();
  // 958 samples divide evenly into 2 channels of 479 frames, so it is the frame count that is
  // refused, not an uneven split.
  std::vector<float> frame(958, 0.0f);
  CallStatus status = fresh_status();
  lib.process(lib.clone(handle_), lib.buffer(Wire{}.audio(frame.data(), frame.size()).bytes), &status);
  ASSERT_EQ(status.code, kError);
  const std::string text =
      "Model error: Audio buffer configuration differs from the one provided during initialization";
  ASSERT_EQ(text.size(), 91u);
  // Big-endian variant number 1, then the text length 91 as four bytes, then the text without a
  // terminator.
  std::vector<uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 91};
  expected.insert(expected.end(), text.begin(), text.end());
  // Takes the raw error buffer instead of using take_message, so the variant number and the length
  // prefix are compared too.
  EXPECT_EQ(lib.take(status.error_buf), expected);
}

}  // namespace
}  // namespace ffi_test
