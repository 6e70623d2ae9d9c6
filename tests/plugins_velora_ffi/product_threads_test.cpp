// The shipped library used from many threads at once, through the exports as hosts call them:
// enhancers of every model are created, cloned, fed through all three methods and freed on
// several threads, while every thread also shares one enhancer by clone.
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
// The built-in models hand back their input delayed by three hops; the first four hops out
// hold the zeros before it and the fade-in of the overlap-add.
constexpr int kSettledCalls = 4;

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
// Every channel carries the same: the network enhances their mean, which is then blended into
// each channel.
float voiced(double f0, uint64_t n, uint32_t sample_rate) {
  const double t = double(n) / sample_rate;
  double v = 0;
  for (int k = 1; k * f0 <= 3900; ++k) v += 0.05 / k * std::sin(2 * std::numbers::pi * f0 * k * t + k);
  return float(v);
}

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

// One thread's work: kRounds enhancers, each of another model and host layout, run for kCalls
// hops through all three methods with clones made and freed between the calls; between its
// own calls it also runs a frame through the shared enhancer.
void run_thread(int thread, HostEnhancer& shared, Failures& failures) {
  const double f0 = 110.0 + 15.0 * thread;
  std::vector<float> shared_frame(shared.frames() * 2);
  for (int round = 0; round < kRounds && failures.first().empty(); ++round) {
    const Host& host = kHosts[(thread + round * kThreads) % kHosts.size()];
    HostEnhancer enhancer(host, failures);
    if (!enhancer.valid()) return;
    const uint32_t frames = enhancer.frames();
    const uint64_t delay = 3 * frames;
    std::vector<float> frame(frames * host.channels);
    double signal = 0, error = 0;
    for (int call = 0; call < kCalls; ++call) {
      const uint64_t start = uint64_t(call) * frames;
      for (uint32_t f = 0; f < frames; ++f) {
        for (uint16_t ch = 0; ch < host.channels; ++ch) {
          frame[f * host.channels + ch] = voiced(f0, start + f, host.sample_rate);
        }
      }
      if (!enhancer.enhance(frame, call + thread) || !failures.check(all_finite(frame), "non-finite output")) return;
      if (call >= kSettledCalls) {
        for (uint32_t f = 0; f < frames; ++f) {
          const double expected = voiced(f0, start + f - delay, host.sample_rate);
          for (uint16_t ch = 0; ch < host.channels; ++ch) {
            const double got = frame[f * host.channels + ch];
            signal += expected * expected;
            error += (got - expected) * (got - expected);
          }
        }
      }
      if (call % 4 == thread % 4 && !enhancer.clone_and_free()) return;

      for (size_t i = 0; i < shared_frame.size(); ++i) shared_frame[i] = voiced(f0, start + i / 2, 48000);
      if (call % 2 == 0 && (!shared.enhance(shared_frame, call / 2 + thread) ||
                            !failures.check(all_finite(shared_frame), "non-finite output of the shared enhancer"))) {
        return;
      }
      if (call % 8 == 0 && !shared.clone_and_free()) return;
    }
    // Each thread hears its own voice back, delayed, whatever the others run at the same time:
    // within 0.1 dB (a difference 39 dB below the signal; it measures below -130 dB), where
    // audio of another stream would differ by about 0 dB.
    const double error_db = 10 * std::log10(error / signal);
    failures.check(error_db < -39.0, "output differs from the delayed input by " + std::to_string(error_db) +
                                         " dB on model " + std::to_string(host.model) + " at " +
                                         std::to_string(host.sample_rate) + " Hz");
  }
}

TEST(ProductThreads, EnhancersOfEveryModelRunOnManyThreadsAtOnce) {
  Failures shared_failures;
  std::vector<Failures> failures(kThreads);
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
        run_thread(t, shared, failures[t]);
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
