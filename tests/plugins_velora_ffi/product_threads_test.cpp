// The shipped library used from many threads at once, through the exports as hosts call them:
// enhancers of every model are created, cloned, fed through all three methods and freed on
// several threads, while every thread also shares one enhancer by clone. Each thread's output
// must be what the same input gives on one thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

// Every access is instrumented under the sanitizers and nothing is optimised in a debug build:
// fewer rounds there keep the run short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr int kRounds = 2;
#else
constexpr int kRounds = 9;
#endif
constexpr int kThreads = 8;
constexpr int kCalls = 24;  // per enhancer, one hop each

struct Host {
  int32_t model;
  uint32_t sample_rate;
  uint16_t channels;
};

// Each model at each host layout.
const std::vector<Host> kHosts = [] {
  std::vector<Host> hosts;
  for (int32_t model : {1, 2, 3}) {  // PellinL, CorvelS, CorvelL
    for (const auto& [rate, channels] : {std::pair<uint32_t, uint16_t>{48000, 2}, {16000, 1}, {44100, 2}}) {
      hosts.push_back({model, rate, channels});
    }
  }
  return hosts;
}();

// The object block keeps its strong count two 64-bit words before the lock whose address is
// the handle (the weak count lies between them).
int64_t strong_count(uint64_t handle) {
  return reinterpret_cast<const std::atomic<int64_t>*>(static_cast<uintptr_t>(handle) - 16)->load();
}

// Speech-band content distinct per thread: harmonics of `f0` up to 3.9 kHz, about -27 dBFS.
float voiced(double f0, uint64_t n, uint32_t sample_rate) {
  const double t = double(n) / sample_rate;
  double v = 0;
  for (int k = 1; k * f0 <= 3900; ++k) v += 0.05 / k * std::sin(2 * std::numbers::pi * f0 * k * t + k);
  return float(v);
}

// The interleaved frames of call `call`: the voice in the first channel, half as loud in the
// others, so that the blend of the enhanced mean into each channel shows too.
void fill_frame(std::vector<float>& frame, double f0, int call, uint32_t frames, uint32_t sample_rate,
                uint16_t channels) {
  const uint64_t start = uint64_t(call) * frames;
  for (uint32_t f = 0; f < frames; ++f) {
    const float v = voiced(f0, start + f, sample_rate);
    for (uint16_t ch = 0; ch < channels; ++ch) frame[f * channels + ch] = ch == 0 ? v : 0.5f * v;
  }
}

double thread_voice(int thread) { return 110.0 + 15.0 * thread; }

const Host& thread_host(int thread, int round) { return kHosts[(thread + round * kThreads) % kHosts.size()]; }

// What went wrong first, possibly seen by several threads; the test reports it after the
// threads have ended.
class Failures {
 public:
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      std::lock_guard guard(mutex_);
      if (first_.empty()) first_ = what;
    }
    return ok;
  }
  std::string first() const {
    std::lock_guard guard(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  std::string first_;
};

// One enhancer as a host keeps it: every method call on a fresh clone.
class HostEnhancer {
 public:
  HostEnhancer(const Host& host, Failures& failures)
      : lib_(product_library()), host_(host), frames_(host.sample_rate / 100), failures_(failures) {
    const Settings settings{.sample_rate = host.sample_rate,
                            .num_channels = host.channels,
                            .samples_per_channel = frames_,
                            .model = host.model};
    CallStatus status = fresh_status();
    handle_ = lib_.enhancer_new(lib_.buffer(settings.bytes()), &status);
    succeeded(status, "constructor");
  }
  HostEnhancer(const HostEnhancer&) = delete;
  HostEnhancer& operator=(const HostEnhancer&) = delete;

  bool valid() const { return handle_ != 0; }
  uint64_t handle() const { return handle_; }
  uint32_t frames() const { return frames_; }

  // Enhances the interleaved `frame` in place with method `method % 3` (process,
  // process_with_vad, process_planar).
  bool enhance(std::vector<float>& frame, int method) {
    CallStatus status = fresh_status();
    const uint64_t clone = lib_.clone(handle_);
    switch (method % 3) {
      case 0:
        lib_.process(clone, lib_.buffer(Wire{}.audio(frame.data(), frame.size()).bytes), &status);
        return succeeded(status, "process");
      case 1: {
        const int8_t speech =
            lib_.process_with_vad(clone, lib_.buffer(Wire{}.audio(frame.data(), frame.size()).bytes), &status);
        return succeeded(status, "process_with_vad") &&
               failures_.check(speech == 0 || speech == 1, "speech flag " + std::to_string(speech));
      }
      default: {
        std::vector<std::vector<float>> planes(host_.channels, std::vector<float>(frames_));
        Wire wire;
        wire.i32(host_.channels);
        for (uint16_t ch = 0; ch < host_.channels; ++ch) {
          for (uint32_t f = 0; f < frames_; ++f) planes[ch][f] = frame[f * host_.channels + ch];
          wire.audio(planes[ch].data(), frames_);
        }
        lib_.process_planar(clone, lib_.buffer(wire.bytes), &status);
        for (uint16_t ch = 0; ch < host_.channels; ++ch) {
          for (uint32_t f = 0; f < frames_; ++f) frame[f * host_.channels + ch] = planes[ch][f];
        }
        return succeeded(status, "process_planar");
      }
    }
  }

  // Clones once more and frees that reference again.
  bool clone_and_free() {
    CallStatus status = fresh_status();
    lib_.free(lib_.clone(handle_), &status);
    return succeeded(status, "free of a clone");
  }

  ~HostEnhancer() {
    if (handle_ == 0) return;
    failures_.check(strong_count(handle_) == 1, "references left before the last free: " +
                                                    std::to_string(strong_count(handle_)));
    CallStatus status = fresh_status();
    lib_.free(handle_, &status);
    succeeded(status, "free");
  }

 private:
  bool succeeded(CallStatus& status, const char* call) {
    const CallResult result = take_result(lib_, status);
    std::ostringstream what;
    what << call << " on model " << host_.model << " at " << host_.sample_rate << " Hz x " << host_.channels
         << ": " << result;
    return failures_.check(result.code == kSuccess, what.str());
  }

  const FfiLibrary& lib_;
  Host host_;
  uint32_t frames_;
  Failures& failures_;
  uint64_t handle_ = 0;
};

bool all_finite(const std::vector<float>& samples) {
  for (float s : samples) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

// What an enhancer of `host` returns for kCalls calls of the voice `f0`, run alone with
// process.
std::vector<float> alone(const Host& host, double f0, Failures& failures) {
  HostEnhancer enhancer(host, failures);
  const uint32_t frames = enhancer.frames();
  std::vector<float> frame(frames * host.channels), out;
  for (int call = 0; call < kCalls && enhancer.valid(); ++call) {
    fill_frame(frame, f0, call, frames, host.sample_rate, host.channels);
    if (!enhancer.enhance(frame, 0)) break;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// One thread's work: kRounds enhancers, each of another model and host layout, run for kCalls
// hops through all three methods with clones made and freed between the calls; between its
// own calls it also runs a frame through the shared enhancer.
void run_thread(int thread, HostEnhancer& shared, const std::vector<std::vector<float>>& expected,
                Failures& failures) {
  const double f0 = thread_voice(thread);
  std::vector<float> shared_frame(shared.frames() * 2);
  for (int round = 0; round < kRounds && failures.first().empty(); ++round) {
    const Host& host = thread_host(thread, round);
    HostEnhancer enhancer(host, failures);
    if (!enhancer.valid()) return;
    const uint32_t frames = enhancer.frames();
    std::vector<float> frame(frames * host.channels), out;
    for (int call = 0; call < kCalls; ++call) {
      fill_frame(frame, f0, call, frames, host.sample_rate, host.channels);
      if (!enhancer.enhance(frame, call + thread) || !failures.check(all_finite(frame), "non-finite output")) return;
      out.insert(out.end(), frame.begin(), frame.end());
      if (call % 4 == thread % 4 && !enhancer.clone_and_free()) return;

      for (size_t i = 0; i < shared_frame.size(); ++i) shared_frame[i] = voiced(f0, call * 480 + i / 2, 48000);
      if (call % 2 == 0 && (!shared.enhance(shared_frame, call / 2 + thread) ||
                            !failures.check(all_finite(shared_frame), "non-finite output of the shared enhancer"))) {
        return;
      }
      if (call % 8 == 0 && !shared.clone_and_free()) return;
    }
    // Each thread hears its own stream back, whatever the others run at the same time: the
    // network is deterministic, so sample for sample what the stream gives alone.
    const std::vector<float>& want = expected[round];
    size_t differ = 0;
    for (size_t i = 0; i < out.size() && i < want.size(); ++i) differ += out[i] != want[i];
    failures.check(out.size() == want.size() && differ == 0,
                   std::to_string(differ) + " of " + std::to_string(out.size()) +
                       " samples differ from the stream run alone on model " + std::to_string(host.model) +
                       " at " + std::to_string(host.sample_rate) + " Hz");
  }
}

TEST(ProductThreads, EnhancersOfEveryModelRunOnManyThreadsAtOnce) {
  Failures shared_failures;
  std::vector<Failures> failures(kThreads);
  // Each thread's streams run alone first, one after another.
  std::vector<std::vector<std::vector<float>>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      expected[t].push_back(alone(thread_host(t, round), thread_voice(t), failures[t]));
    }
    ASSERT_EQ(failures[t].first(), "") << "thread " << t << " alone";
  }
  {
    HostEnhancer shared(Host{2, 48000, 2}, shared_failures);
    ASSERT_TRUE(shared.valid()) << shared_failures.first();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Start together, so that constructions and first calls overlap.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        run_thread(t, shared, expected[t], failures[t]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Every clone was given back: only the shared enhancer's own reference is left, and its
    // destructor frees it.
    EXPECT_EQ(strong_count(shared.handle()), 1);
  }
  EXPECT_EQ(shared_failures.first(), "");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t].first(), "") << "thread " << t;
  }
}

}  // namespace
}  // namespace ffi_test
