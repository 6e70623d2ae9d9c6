// The shipped library with its built-in models, through the exports as a host calls them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

const std::string kMismatch =
    "Model error: Audio buffer configuration differs from the one provided during initialization";

using Outcome = CallResult;

const Outcome kOk{kSuccess, ""};

std::pair<uint64_t, Outcome> construct(const Settings& settings) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  return {handle, take_result(lib, status)};
}

template <class Method>
Outcome call(Method method, uint64_t handle, const std::vector<uint8_t>& bytes) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  method(lib.clone(handle), lib.buffer(bytes), &status);
  return take_result(lib, status);
}

Outcome free_enhancer(uint64_t handle) {
  CallStatus status = fresh_status();
  product_library().free(handle, &status);
  return take_result(product_library(), status);
}

TEST(ProductLibrary, ProcessesFramesOfTheConfiguredLayoutOnly) {
  const FfiLibrary& lib = product_library();
  const auto [handle, made] = construct(Settings{});  // 48 kHz, 2 channels, 480 frames, CorvelL
  ASSERT_EQ(made, kOk);
  ASSERT_NE(handle, 0u);
  std::vector<float> frame(960, 0.0f);
  std::vector<float> left(480, 0.0f), right(480, 0.0f);
  EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), 960).bytes), kOk);
  EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), 958).bytes), (Outcome{kError, kMismatch}));
  EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), 0).bytes), (Outcome{kError, kMismatch}));
  EXPECT_EQ(call(lib.process_with_vad, handle, Wire{}.audio(frame.data(), 960).bytes), kOk);
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(2).audio(left.data(), 480).audio(right.data(), 480).bytes),
            kOk);
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(1).audio(left.data(), 480).bytes),
            (Outcome{kError, kMismatch}));
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(0).bytes), (Outcome{kError, kMismatch}));

  // A null channel pointer poisons the object; later calls stop, free still works.
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(2).audio(left.data(), 480).audio(nullptr, 480).bytes),
            (Outcome{kUnexpected, "Foreign language passed a null pointer"}));
  const Outcome poisoned = call(lib.process, handle, Wire{}.audio(frame.data(), 960).bytes);
  EXPECT_EQ(poisoned.code, kUnexpected);
  EXPECT_NE(poisoned.message.find("poisoned"), std::string::npos);
  EXPECT_EQ(free_enhancer(handle), kOk);
}

TEST(ProductLibrary, RefusedSettingsComeBackAsModelErrors) {
  const std::pair<Settings, std::string> cases[] = {
      {Settings{.sample_rate = 7999},
       "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
      {Settings{.model = 2, .speech_hold_duration = 0.1f, .sensitivity = 20.0f},
       "Parameter value is outside the acceptable range. Check documentation for valid values."},
  };
  for (const auto& [settings, message] : cases) {
    EXPECT_EQ(construct(settings), std::make_pair(uint64_t{0}, Outcome{kError, "Model error: " + message}));
  }
}

// Any model serves any supported host rate.
TEST(ProductLibrary, The16kHzModelServesA48kHzStereoHost) {
  const FfiLibrary& lib = product_library();
  Settings settings;
  settings.model = 1;  // PellinL
  settings.sensitivity = 6.0f;
  const auto [handle, made] = construct(settings);
  ASSERT_EQ(made, kOk);
  std::vector<float> frame(960, 0.25f);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(lib.process_with_vad, handle, Wire{}.audio(frame.data(), 960).bytes), kOk);
  }
  EXPECT_EQ(free_enhancer(handle), kOk);
}

}  // namespace
}  // namespace ffi_test
