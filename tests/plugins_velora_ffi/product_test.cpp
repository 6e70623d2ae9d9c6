// The shipped library with its built-in models, through the exports as a host calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ffi_library.h"
#include "support/wav_reader.h"

namespace ffi_test {
namespace {

// Takes real enhancers through creation, calls and release, and judges both the reported status
// and the resulting audio. construct, call and free_enhancer each use a fresh status and return
// code and message together, so a test compares whole outcomes. The test keeps the original handle
// throughout: call passes a clone to the method, and free_enhancer gives up the original at the
// end. The trained-model tests send a shared speech fixture through enhance and hold a score in dB
// against a lower bound.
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

// A template because the methods differ in return type; the voice flag of process_with_vad is
// dropped here.
template <class Method>
Outcome call(Method method, uint64_t handle, const std::vector<uint8_t>& bytes) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  // The method consumes the reference it is given. Passing the handle itself would use up the
  // test's own reference and leave nothing valid for the next call. The bytes hold only the
  // address of the samples, so the caller's vector must outlive the call and receives the output.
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
  // 958 samples are 479 complete stereo frames, so divisibility by the channel count is not
  // enough: the length must be exactly 480 * 2 = 960.
  EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), 958).bytes), (Outcome{kError, kMismatch}));
  EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), 0).bytes), (Outcome{kError, kMismatch}));
  // Succeeds after two refusals, which shows that a layout mismatch leaves the object usable,
  // unlike the null pointer further down.
  EXPECT_EQ(call(lib.process_with_vad, handle, Wire{}.audio(frame.data(), 960).bytes), kOk);
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(2).audio(left.data(), 480).audio(right.data(), 480).bytes),
            kOk);
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(1).audio(left.data(), 480).bytes),
            (Outcome{kError, kMismatch}));
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(0).bytes), (Outcome{kError, kMismatch}));

  // A null channel pointer poisons the object; later calls stop, free still works.
  EXPECT_EQ(call(lib.process_planar, handle, Wire{}.i32(2).audio(left.data(), 480).audio(nullptr, 480).bytes),
            (Outcome{kUnexpected, "Foreign language passed a null pointer"}));
  // The same arguments succeeded at the start, so the refusal comes from the object's state. This
  // call has a clone of its own, so that state is shared by all references and does not belong to
  // one clone.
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
    // A refused constructor must return handle 0 along with the error, so there is nothing to
    // free.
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
  // The frame is rewritten in place, so each later call gets the previous output as its input.
  // That is enough here, where only the status is checked.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(lib.process_with_vad, handle, Wire{}.audio(frame.data(), 960).bytes), kOk);
  }
  EXPECT_EQ(free_enhancer(handle), kOk);
}

using test_support::read_wav;

// The noisy-speech fixture: the same speech clean and with pink noise at 5 dB SNR, 48 kHz mono.
struct NoisySpeech {
  std::vector<float> clean, noisy, noise;
};

// Loaded on first use and then shared by all parameterised tests, which must not change it.
const NoisySpeech& noisy_speech() {
  static const NoisySpeech fixture = [] {
    NoisySpeech f;
    f.clean = read_wav(VELORA_TEST_DATA_DIR "/noisy_speech/clean.wav");
    f.noisy = read_wav(VELORA_TEST_DATA_DIR "/noisy_speech/noisy.wav");
    // Stops at the shorter signal, so files of unequal length cannot cause a read past the end;
    // the test itself then rejects them.
    for (size_t i = 0; i < f.clean.size() && i < f.noisy.size(); ++i) f.noise.push_back(f.noisy[i] - f.clean[i]);
    return f;
  }();
  return fixture;
}

// `signal` through an enhancer of `model` at 48 kHz mono in calls of one hop, with the output
// delay (three hops) removed.
std::vector<float> enhance(int32_t model, const std::vector<float>& signal) {
  const FfiLibrary& lib = product_library();
  constexpr size_t kHop = 480, kDelay = 3 * kHop;
  const auto [handle, made] = construct(Settings{.num_channels = 1, .model = model});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a vector.
  EXPECT_EQ(made, kOk);
  std::vector<float> padded = signal, out;
  // Adds silence to push the last real samples out of the delay, then rounds up to whole hops. For
  // 144000 samples: (144000 + 1440 + 479) / 480 = 303 hops, or 145440 samples.
  padded.resize((signal.size() + kDelay + kHop - 1) / kHop * kHop, 0.0f);
  for (size_t start = 0; start < padded.size(); start += kHop) {
    std::vector<float> frame(padded.begin() + start, padded.begin() + start + kHop);
    EXPECT_EQ(call(lib.process, handle, Wire{}.audio(frame.data(), kHop).bytes), kOk);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(free_enhancer(handle), kOk);
  // Exactly as long as `signal` and aligned with it, which the sample-by-sample scores depend on.
  // The padding guarantees that enough output exists.
  return {out.begin() + kDelay, out.begin() + kDelay + signal.size()};
}

double energy(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return e;
}

// Scale-invariant signal-to-distortion ratio (dB) of the zero-mean signals.
double si_sdr(const std::vector<float>& estimate, const std::vector<float>& reference) {
  // The estimate must be at least as long as the reference, and the reference must not be
  // constant, or `ref` below is zero.
  const size_t n = reference.size();
  double mean_e = 0, mean_r = 0;
  for (size_t i = 0; i < n; ++i) mean_e += estimate[i], mean_r += reference[i];
  mean_e /= double(n), mean_r /= double(n);
  double dot = 0, ref = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += (estimate[i] - mean_e) * (reference[i] - mean_r);
    ref += (reference[i] - mean_r) * (reference[i] - mean_r);
  }
  // The gain that fits the reference best to the estimate, so a mere change of level costs
  // nothing. For reference {1, -1, 1, -1} and estimate {3, -1, 1, -3}, dot is 8 and ref 4, so
  // alpha is 2; target is then 16 and error 4, which gives about 6 dB.
  const double alpha = dot / ref;
  double target = 0, error = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = alpha * (reference[i] - mean_r);
    target += t * t;
    error += (estimate[i] - mean_e - t) * (estimate[i] - mean_e - t);
  }
  return 10 * std::log10(target / error);
}

enum class Input { Noisy, Clean, Noise };
// For each score a higher value is better, so one lower bound per row serves all three.
enum class Score {
  SiSdrGain,      // SI-SDR of the output against the clean speech, less that of the input
  SiSdrToInput,   // SI-SDR of the output against the input
  Attenuation,    // input energy over output energy
};

struct Behaviour {
  const char* name;
  int32_t model;
  const char* weights;  // the weight file the model was built with
  Input input;
  Score score;
  double at_least_db;
};

// The build must define these macros. The test only checks that the string is not empty and reads
// no weights through it.
constexpr const char* kCorvelS = VELORA_WEIGHTS_CORVEL_S_48KHZ;
constexpr const char* kCorvelL = VELORA_WEIGHTS_CORVEL_L_48KHZ;
constexpr const char* kPellinL = VELORA_WEIGHTS_PELLIN_L_16KHZ;

// Found by GoogleTest through the namespace of Behaviour; without it, a failure would print the
// struct's raw bytes.
void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

class ProductBehaviour : public testing::TestWithParam<Behaviour> {};

// The shipped models with trained weights on real speech: they remove noise and leave clean
// speech alone. The bounds leave room below what the committed weights measure (printed).
TEST_P(ProductBehaviour, OnNoisySpeech) {
  const Behaviour& b = GetParam();
  ASSERT_STRNE(b.weights, "") << "the library was built without the model's weights in models/";
  const NoisySpeech& f = noisy_speech();
  // Three seconds at 48 kHz. Together with the next check it ensures that the noise has full
  // length and that the scores never index past a signal.
  ASSERT_EQ(f.clean.size(), 144000u);
  ASSERT_EQ(f.noisy.size(), f.clean.size());
  const std::vector<float>& input = b.input == Input::Noisy ? f.noisy : b.input == Input::Clean ? f.clean : f.noise;
  const std::vector<float> output = enhance(b.model, input);
  double score = 0;
  switch (b.score) {
    case Score::SiSdrGain:
      // Both terms use the clean speech as reference: if the input scores 5 dB, a bound of 1.5
      // asks for at least 6.5 dB from the output.
      score = si_sdr(output, f.clean) - si_sdr(input, f.clean);
      break;
    case Score::SiSdrToInput:
      score = si_sdr(output, input);
      break;
    case Score::Attenuation:
      // Sums can stand in for mean powers because both signals have the same length. A bound of 20
      // dB means at most a hundredth of the input energy remains.
      score = 10 * std::log10(energy(input) / energy(output));
      break;
  }
  std::printf("[ measure ] %s: %.2f dB (at least %.1f dB)\n", b.name, score, b.at_least_db);
  EXPECT_GE(score, b.at_least_db);
}

// Each row's model number and weights constant must name the same model. The row's name becomes
// part of the test name, so it must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    TrainedModels, ProductBehaviour,
    testing::Values(
        Behaviour{"CorvelSRaisesSiSdrOfNoisySpeech", 2, kCorvelS, Input::Noisy, Score::SiSdrGain, 1.5},
        Behaviour{"CorvelSKeepsCleanSpeech", 2, kCorvelS, Input::Clean, Score::SiSdrToInput, 8.0},
        Behaviour{"CorvelSAttenuatesNoiseAlone", 2, kCorvelS, Input::Noise, Score::Attenuation, 25.0},
        Behaviour{"CorvelLRaisesSiSdrOfNoisySpeech", 3, kCorvelL, Input::Noisy, Score::SiSdrGain, 1.5},
        Behaviour{"CorvelLKeepsCleanSpeech", 3, kCorvelL, Input::Clean, Score::SiSdrToInput, 8.0},
        Behaviour{"CorvelLAttenuatesNoiseAlone", 3, kCorvelL, Input::Noise, Score::Attenuation, 20.0},
        // At its default level PellinL keeps 40 % of the input, so noise alone drops by 8 dB at most.
        Behaviour{"PellinLRaisesSiSdrOfNoisySpeech", 1, kPellinL, Input::Noisy, Score::SiSdrGain, 1.5},
        Behaviour{"PellinLKeepsCleanSpeech", 1, kPellinL, Input::Clean, Score::SiSdrToInput, 8.0},
        Behaviour{"PellinLAttenuatesNoiseAlone", 1, kPellinL, Input::Noise, Score::Attenuation, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ffi_test
