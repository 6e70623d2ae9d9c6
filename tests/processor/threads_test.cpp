#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "processor_fixtures.h"

namespace {

using processor_test::create_model;
using processor_test::create_processor;
using processor_test::identity_container;
using processor_test::test_signal;

constexpr int kCalls = 30;

// Creates a processor of `model` with a voice-activity handle, runs kCalls stereo frames
// through it and destroys both; returns the output.
std::vector<float> lifetime(const ModelHandle* model, bool* speech) {
  EnhancementProcessor* processor = create_processor(model);
  VadHandle* vad = nullptr;
  std::vector<float> output;
  if (processor == nullptr || vad_context_create(&vad, processor) != ResultCode_Success ||
      processor_initialize(processor, 48000, 2, 480, false) != ResultCode_Success) {
    return output;
  }
  processor->params().enhancement_level = 0.5f;
  for (int call = 0; call < kCalls; ++call) {
    std::vector<float> frame = test_signal(480, 2, 48000, 480 * call);
    if (processor_process_interleaved(processor, frame.data(), 2, 480) != ResultCode_Success) {
      return {};
    }
    output.insert(output.end(), frame.begin(), frame.end());
  }
  processor_destroy(processor);
  vad_context_is_speech_detected(vad, speech);
  vad_context_destroy(vad);
  return output;
}

// Processors of one model are created, used and destroyed on several threads at once; each
// gives what a lone processor gives, and the model's count returns to the handle's own.
TEST(ProcessorThreads, ProcessorsOfOneModelRunConcurrently) {
  ModelHandle* model = create_model(identity_container("identity-threads"));
  ASSERT_NE(model, nullptr);
  bool reference_speech = false;
  const std::vector<float> reference = lifetime(model, &reference_speech);
  ASSERT_EQ(reference.size(), 2u * 480 * kCalls);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int cycle = 0; cycle < 3; ++cycle) {
        bool speech = false;
        if (lifetime(model, &speech) != reference || speech != reference_speech) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(model->model.strong_count(), 1u);
}

}  // namespace
