// The Enhancer object through its exports: references, the lock and its poisoning, the
// processing methods and their element-array twins, on the boundary built around the
// stand-in core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi_library.h"
#include "support/alloc_counter.h"

namespace ffi_test {
namespace {

using StandinCount = int64_t();
using StandinMask = uint32_t();
using Twin = void(uint64_t*, uint64_t*);

// The text as take_message decodes it, without the eight bytes that precede it on the wire.
const std::string kMismatch =
    "Model error: Audio buffer configuration differs from the one provided during initialization";
const std::string kNullPointer = "Foreign language passed a null pointer";

// The library stays loaded across tests, so callers compare this count with an earlier reading and
// not with a fixed number.
int64_t live_cores() { return standin_library().function<StandinCount>("standin_live_cores")(); }

// Returns a handle that carries one reference, which the caller must give back through
// free_enhancer or a method call.
uint64_t make_enhancer(const Settings& settings = {}) {
  const FfiLibrary& lib = standin_library();
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  // The streamed part runs only when the check fails, so the error buffer is taken just when there
  // is one.
  EXPECT_EQ(status.code, kSuccess) << take_message(lib, status);
  return handle;
}

using Result = CallResult;

Result free_enhancer(uint64_t handle) {
  CallStatus status = fresh_status();
  standin_library().free(handle, &status);
  return take_result(standin_library(), status);
}

// One process call on the handle as given (the call takes over its reference).
Result process(uint64_t handle, float* ptr, uint64_t len) {
  const FfiLibrary& lib = standin_library();
  CallStatus status = fresh_status();
  // The argument holds the frame's address and length, 16 bytes in all, and not the samples. The
  // frame must therefore outlive the call.
  lib.process(handle, lib.buffer(Wire{}.audio(ptr, len).bytes), &status);
  return take_result(lib, status);
}

// Writes the channel count first and then an address and length for each channel, so two channels
// take 4 + 2 * 16 = 36 bytes. An empty list sends a count of 0.
Result process_planar(uint64_t handle, const std::vector<std::pair<float*, uint64_t>>& channels) {
  const FfiLibrary& lib = standin_library();
  Wire wire;
  wire.i32(static_cast<int32_t>(channels.size()));
  for (const auto& [ptr, len] : channels) wire.audio(ptr, len);
  CallStatus status = fresh_status();
  lib.process_planar(handle, lib.buffer(wire.bytes), &status);
  return take_result(lib, status);
}

const Result kOk{kSuccess, ""};

// Gives each test one live object and checks afterwards that no core was leaked or destroyed
// twice. Tests spend clones on their calls and keep handle_ for the end.
class EnhancerObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the object is made, so that TearDown can expect the same number once it is gone.
    live_before_ = live_cores();
    handle_ = make_enhancer();
  }
  void TearDown() override {
    // A test that gives back the last reference itself sets handle_ to 0, which skips the free
    // here but not the count.
    if (handle_ != 0) {
      EXPECT_EQ(free_enhancer(handle_), kOk);
    }
    EXPECT_EQ(live_cores(), live_before_);
  }
  // Method calls use up the reference they receive, so passing handle_ itself would end the object
  // under the test.
  uint64_t clone() { return standin_library().clone(handle_); }

  int64_t live_before_ = 0;
  uint64_t handle_ = 0;
  // The default settings ask for 480 samples in each of 2 channels, which makes 960 interleaved
  // values.
  std::vector<float> frame_ = std::vector<float>(960, 0.0f);
};

TEST_F(EnhancerObject, InterleavedFramesOfTheConfiguredSizeOnly) {
  EXPECT_EQ(process(clone(), frame_.data(), 960), kOk);
  // 958 values are 479 whole pairs, so the refusal is about the configured size and not about an
  // uneven split between channels.
  EXPECT_EQ(process(clone(), frame_.data(), 958), (Result{kError, kMismatch}));
  EXPECT_EQ(process(clone(), frame_.data(), 0), (Result{kError, kMismatch}));
  // An EnhancerError leaves the object usable.
  EXPECT_EQ(process(clone(), frame_.data(), 960), kOk);
}

// The frame is viewed where it lies; the argument buffer comes from the caller's
// buffer_from_bytes call, and nothing else is allocated on success.
TEST_F(EnhancerObject, ProcessingAFrameAllocatesNothing) {
  const FfiLibrary& lib = standin_library();
  const std::vector<uint8_t> bytes = Wire{}.audio(frame_.data(), 960).bytes;
  // The argument buffers and clones are made before the counting scope opens, because making them
  // may allocate.
  const ByteBuffer first = lib.buffer(bytes);
  const ByteBuffer second = lib.buffer(bytes);
  const uint64_t first_clone = clone();
  const uint64_t second_clone = clone();
  CallStatus status = fresh_status();
  test_support::AllocationScope scope;
  lib.process(first_clone, first, &status);
  lib.process_with_vad(second_clone, second, &status);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(status.code, kSuccess);
}

TEST_F(EnhancerObject, SuccessLeavesTheCallersStatusAsItWas) {
  const FfiLibrary& lib = standin_library();
  uint8_t marker = 0;
  // The marker's address is a value the library would not produce by itself. If it is still there
  // afterwards, success neither reset nor replaced the error buffer.
  CallStatus status{kSuccess, {0, 0, &marker}};
  lib.process(clone(), lib.buffer(Wire{}.audio(frame_.data(), 960).bytes), &status);
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(status.error_buf.data, &marker);
}

TEST_F(EnhancerObject, ProcessWithVadReturnsTheSpeechFlag) {
  const FfiLibrary& lib = standin_library();
  auto run = [&](uint64_t len) {
    CallStatus status = fresh_status();
    const int8_t speech = lib.process_with_vad(clone(), lib.buffer(Wire{}.audio(frame_.data(), len).bytes), &status);
    const int8_t code = status.code;
    // The text is not needed here, but taking it gives a failed call's error buffer back.
    take_message(lib, status);
    return std::make_pair(speech, code);
  };
  EXPECT_EQ(run(960), std::make_pair(int8_t{0}, kSuccess));
  frame_[5] = 0.5f;
  EXPECT_EQ(run(960), std::make_pair(int8_t{1}, kSuccess));
  // The non-zero sample is still in the frame, so the 0 comes from the failure and not from
  // silence.
  EXPECT_EQ(run(958), std::make_pair(int8_t{0}, kError));
}

TEST_F(EnhancerObject, PlanarChannels) {
  std::vector<float> left(480, 0.0f), right(480, 0.0f);
  EXPECT_EQ(process_planar(clone(), {{left.data(), 480}, {right.data(), 480}}), kOk);
  // A missing channel, no channels at all and a second channel one sample short give the same
  // model error. None of them poisons the lock, or the next line would report that instead.
  EXPECT_EQ(process_planar(clone(), {{left.data(), 480}}), (Result{kError, kMismatch}));
  EXPECT_EQ(process_planar(clone(), {}), (Result{kError, kMismatch}));
  EXPECT_EQ(process_planar(clone(), {{left.data(), 480}, {right.data(), 479}}), (Result{kError, kMismatch}));
}

TEST_F(EnhancerObject, ANullChannelPointerPoisonsTheLock) {
  std::vector<float> left(480, 0.0f);
  // The first channel is valid, so the failure arises while the list is being viewed. It comes
  // back as kUnexpected, and unlike a model error it leaves the lock poisoned.
  EXPECT_EQ(process_planar(clone(), {{left.data(), 480}, {nullptr, 480}}), (Result{kUnexpected, kNullPointer}));
  const Result poisoned = process(clone(), frame_.data(), 960);
  EXPECT_EQ(poisoned.code, kUnexpected);
  EXPECT_NE(poisoned.message.find("poisoned"), std::string::npos) << poisoned.message;
  // Every method stops the same way, before it looks at the frame.
  frame_[0] = NAN;
  // A NaN sample makes the core stop with a message of its own. Getting the poisoned result
  // instead shows that the call ended at the lock and never reached the core.
  EXPECT_EQ(process(clone(), frame_.data(), 960), poisoned);
  // Both channel pointers are valid here, so nothing but the poisoned lock can stop the call.
  EXPECT_EQ(process_planar(clone(), {{left.data(), 480}, {left.data(), 480}}), poisoned);
  // Clone and free still work; TearDown's free destroys the object.
  EXPECT_EQ(free_enhancer(clone()), kOk);
}

TEST_F(EnhancerObject, ANullFramePointerPoisonsTheLock) {
  EXPECT_EQ(process(clone(), nullptr, 960), (Result{kUnexpected, kNullPointer}));
  EXPECT_NE(process(clone(), frame_.data(), 960).message.find("poisoned"), std::string::npos);
}

TEST_F(EnhancerObject, AnInternalFailureOfTheCorePoisonsTheLock) {
  frame_[0] = NAN;
  EXPECT_EQ(process(clone(), frame_.data(), 960), (Result{kUnexpected, "stand-in core stopped on a NaN sample"}));
  // The sample is put right again, so the second failure can come only from the state the first
  // one left behind.
  frame_[0] = 0.0f;
  EXPECT_NE(process(clone(), frame_.data(), 960).message.find("poisoned"), std::string::npos);
}

// Beyond the documented contract: a float view must be aligned and must fit the address space.
TEST_F(EnhancerObject, UnviewableFramesStopTheCall) {
  // One byte past a float boundary. The address lies inside the frame, so alignment is the only
  // thing wrong with it.
  auto* misaligned = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(frame_.data()) + 1);
  EXPECT_EQ(process(clone(), misaligned, 960),
            (Result{kUnexpected, "Foreign language passed a misaligned pointer"}));
  // A new object keeps the second check independent of the state in which the first failure left
  // handle_.
  const uint64_t other = make_enhancer();
  // UINT64_MAX / 4 is 2^62 - 1 samples, or 2^64 - 4 bytes. The byte count still fits 64 bits, but
  // a range of that size starting at the frame's address runs past the end of the address space.
  EXPECT_EQ(process(standin_library().clone(other), frame_.data(), UINT64_MAX / 4),
            (Result{kUnexpected, "Foreign language passed a buffer length that overflows the address space"}));
  EXPECT_EQ(free_enhancer(other), kOk);
}

TEST_F(EnhancerObject, CloneAddsAReferenceAndFreeGivesOneBack) {
  const int64_t live = live_cores();
  const uint64_t second = clone();
  // A clone has the same handle value; what changes is the reference count. Two equal handles
  // therefore need two frees.
  EXPECT_EQ(second, handle_);
  EXPECT_EQ(free_enhancer(second), kOk);
  EXPECT_EQ(live_cores(), live);
  EXPECT_EQ(process(clone(), frame_.data(), 960), kOk);
  EXPECT_EQ(free_enhancer(handle_), kOk);
  // The clones are all used up by now, so giving back handle_ destroys the core.
  EXPECT_EQ(live_cores(), live - 1);
  handle_ = 0;
}

// A method call gives back the reference it was handed on every road, a failed argument
// read included.
TEST_F(EnhancerObject, MethodCallsConsumeTheirReference) {
  const FfiLibrary& lib = standin_library();
  const int64_t live = live_cores();
  process(clone(), frame_.data(), 960);
  // Seven samples do not fit the configuration, so this reference is consumed on the road of a
  // model error.
  process(clone(), frame_.data(), 7);
  CallStatus status = fresh_status();
  // Three bytes are too few for an address and a length, so the call fails while reading its
  // argument, before there is a frame to process.
  lib.process(clone(), lib.buffer({1, 2, 3}), &status);
  EXPECT_EQ(status.code, kUnexpected);
  take_message(lib, status);
  lib.process_with_vad(clone(), lib.buffer({}), &status);
  take_message(lib, status);
  // Four 0xff bytes read as a channel count of -1.
  lib.process_planar(clone(), lib.buffer({0xff, 0xff, 0xff, 0xff}), &status);
  take_message(lib, status);
  status = fresh_status();
  lib.process(clone(), {1, 2, nullptr}, &status);  // inconsistent buffer: an internal failure
  EXPECT_EQ(status.code, kUnexpected);
  take_message(lib, status);
  // Six clones went into the calls above. Had one of them not been released, this free would leave
  // the core alive and the count below would not drop.
  EXPECT_EQ(free_enhancer(handle_), kOk);
  EXPECT_EQ(live_cores(), live - 1);
  handle_ = 0;
}

TEST(EnhancerHandles, NullAndMisalignedHandlesAreRefused) {
  const FfiLibrary& lib = standin_library();
  const std::string message = "Foreign language passed a null or misaligned handle";
  std::vector<float> frame(960, 0.0f);
  for (uint64_t handle : {uint64_t{0}, uint64_t{3}}) {
    // Clone has no status to report through, so it hands a bad handle back unchanged, while
    // process and free return the message.
    EXPECT_EQ(lib.clone(handle), handle);
    EXPECT_EQ(process(handle, frame.data(), 960), (Result{kUnexpected, message}));
    EXPECT_EQ(free_enhancer(handle), (Result{kUnexpected, message}));
  }
}

TEST(EnhancerConstruction, RefusalsComeBackAsModelErrorsAndReleaseWhatWasMade) {
  const int64_t live = live_cores();
  const FfiLibrary& lib = standin_library();
  const Settings low_rate{.sample_rate = 7999};
  // The hold duration is acceptable and the sensitivity is not. The expected mask has one bit set
  // although three parameters are given, so the constructor stops at the refusal.
  const Settings loud{.speech_hold_duration = 0.1f, .sensitivity = 20.0f, .minimum_speech_duration = 0.5f};
  struct Case {
    const char* name;
    Settings settings;
    std::string message;
    uint32_t applied;
  };
  for (const Case& c : {Case{"sample rate 7999", low_rate,
                             "Model error: Audio configuration (samplerate, num_channels, num_frames) is not "
                             "supported by the model",
                             0},
                        Case{"sensitivity 20", loud,
                             "Model error: Parameter value is outside the acceptable range. Check documentation "
                             "for valid values.",
                             0b001}}) {
    SCOPED_TRACE(c.name);
    CallStatus status = fresh_status();
    EXPECT_EQ(lib.enhancer_new(lib.buffer(c.settings.bytes()), &status), 0u);
    EXPECT_EQ(status.code, kError);
    const std::vector<uint8_t> lowered = lib.take(status.error_buf);
    // The text starts after two 4-byte integers, the error variant and the text length.
    EXPECT_EQ(std::string(lowered.begin() + 8, lowered.end()), c.message);
    if (c.applied != 0) {
      EXPECT_EQ(lib.function<StandinMask>("standin_applied_parameters")(), c.applied);
    }
    // The second case gets as far as applying a parameter, so the unchanged count shows that its
    // core was released again.
    EXPECT_EQ(live_cores(), live);
  }
}

// The twins read the handle and the buffer's three words, and write the result and the
// status into the return array.
TEST_F(EnhancerObject, ElementArrayTwins) {
  const FfiLibrary& lib = standin_library();
  auto* new_twin = lib.function<Twin>("plugins_velora_ffi_ffibuffer_fn_constructor_enhancer_new");
  auto* vad_twin = lib.function<Twin>("plugins_velora_ffi_ffibuffer_fn_method_enhancer_process_with_vad");
  auto* process_twin = lib.function<Twin>("plugins_velora_ffi_ffibuffer_fn_method_enhancer_process");
  auto* planar_twin = lib.function<Twin>("plugins_velora_ffi_ffibuffer_fn_method_enhancer_process_planar");
  ASSERT_TRUE(new_twin && vad_twin && process_twin && planar_twin);
  // Lays a buffer out as the twins read it: capacity, len, data. A constructor takes just these
  // three words, a method takes the handle in front of them.
  auto words = [](const ByteBuffer& b) {
    return std::vector<uint64_t>{b.capacity, b.len, reinterpret_cast<uintptr_t>(b.data)};
  };
  // The fill pattern shows which bytes a twin wrote and which it left alone.
  const uint64_t kFill = 0xaaaaaaaaaaaaaaaaull;
  const uint64_t kSuccessWord = 0xaaaaaaaaaaaaaa00ull;  // code 0 in the first byte only

  std::vector<uint64_t> args = words(lib.buffer(Settings{}.bytes()));
  // Five words: the result, the status code, then the error buffer's capacity, len and data.
  std::vector<uint64_t> out(5, kFill);
  new_twin(args.data(), out.data());
  EXPECT_NE(out[0], 0u);
  // The twin writes an error buffer even on success, in the empty form with data word 1. The plain
  // exports leave the caller's buffer untouched.
  EXPECT_EQ(std::vector<uint64_t>(out.begin() + 1, out.end()), (std::vector<uint64_t>{kSuccessWord, 0, 0, 1}));
  EXPECT_EQ(free_enhancer(out[0]), kOk);

  frame_[0] = 0.25f;
  for (const auto& [len, speech] : {std::pair<uint64_t, uint8_t>{960, 1}, {958, 0}}) {
    args = {clone()};
    const std::vector<uint64_t> buffer = words(lib.buffer(Wire{}.audio(frame_.data(), len).bytes));
    args.insert(args.end(), buffer.begin(), buffer.end());
    out.assign(5, kFill);
    vad_twin(args.data(), out.data());
    // The flag takes up one byte, so speech turns the first word into 0xaaaaaaaaaaaaaa01 and the
    // seven fill bytes remain.
    EXPECT_EQ(out[0], (kFill & ~uint64_t{0xff}) | speech);
    if (len == 960) {
      EXPECT_EQ(std::vector<uint64_t>(out.begin() + 1, out.end()), (std::vector<uint64_t>{kSuccessWord, 0, 0, 1}));
    } else {
      EXPECT_EQ(out[1] & 0xff, uint64_t(kError));
      const std::vector<uint8_t> lowered = lib.take({out[2], out[3], reinterpret_cast<uint8_t*>(out[4])});
      EXPECT_EQ(std::string(lowered.begin() + 8, lowered.end()), kMismatch);
    }
  }

  args = {clone()};
  const std::vector<uint64_t> frame_words = words(lib.buffer(Wire{}.audio(frame_.data(), 960).bytes));
  args.insert(args.end(), frame_words.begin(), frame_words.end());
  // process returns nothing, so there is no result word and the status starts at word 0.
  out.assign(4, kFill);
  process_twin(args.data(), out.data());
  EXPECT_EQ(out, (std::vector<uint64_t>{kSuccessWord, 0, 0, 1}));

  args = {clone()};
  // A channel count of -1 cannot become a size, so the argument is refused before a channel is
  // read.
  const std::vector<uint64_t> planar_words = words(lib.buffer(Wire{}.i32(-1).bytes));
  args.insert(args.end(), planar_words.begin(), planar_words.end());
  out.assign(4, kFill);
  planar_twin(args.data(), out.data());
  EXPECT_EQ(out[0] & 0xff, uint64_t(kUnexpected));
  const std::vector<uint8_t> message = lib.take({out[1], out[2], reinterpret_cast<uint8_t*>(out[3])});
  // An unexpected failure carries bare text, so no eight bytes are skipped as they are for a model
  // error.
  EXPECT_EQ(std::string(message.begin(), message.end()),
            "Failed to convert arg 'channels':\nout of range integral type conversion attempted");

  // Without arrays a twin has nothing to read or report to, and does nothing.
  new_twin(nullptr, out.data());
  // args still names the clone and the buffer that an earlier call took over. Reading them again
  // would release both a second time.
  process_twin(args.data(), nullptr);
}

// Methods on one object from several threads, each on its own clone, while other threads
// clone and free: the lock serialises the methods and the counts stay exact.
TEST_F(EnhancerObject, ConcurrentCallsOnOneObject) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      // Each thread has its own frame, so the object is the only thing the threads share.
      std::vector<float> frame(960, 0.0f);
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(process(clone(), frame.data(), 960), kOk);
        EXPECT_EQ(free_enhancer(clone()), kOk);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every clone has been consumed by a call or a free, which leaves the fixture's object as the
  // one core above the starting count.
  EXPECT_EQ(live_cores(), live_before_ + 1);
}

}  // namespace
}  // namespace ffi_test
