/*
 * Checks that a built-in model is loaded once and shared, and that a load which fails stays
 * failed. embedded_model is tested through the library's own slots, while the ModelSlot tests make
 * new ones with fresh_slot, so that each begins unloaded and a deliberate failure does not land in
 * a built-in model's slot. Processors made from the shared model are initialized before they
 * process.
 */
#include "plugins_velora/models/embedded_models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/stop_message.h"
#include "velx_sdk/processor/processor.h"

namespace plugins_velora {
namespace {

TEST(EmbeddedModel, UsersShareOneLoadedModel) {
  const velx_sdk::LoadedModel& first = embedded_model(EnhancerModel::CorvelS);
  const velx_sdk::LoadedModel& second = embedded_model(EnhancerModel::CorvelS);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.handle(), second.handle());
  // Each user's processor runs on the shared model with its own state.
  for (const velx_sdk::LoadedModel* model : {&first, &second}) {
    auto created = velx_sdk::Processor::create(*model);
    auto& processor = std::get<velx_sdk::Processor>(created);
    ASSERT_FALSE(processor.initialize({48000, 2, 480, false}));
    // 480 frames of 2 interleaved channels make 960 samples. Both processor calls return something
    // that tests false on success.
    std::vector<float> frame(960, 0.1f);
    EXPECT_FALSE(processor.process_interleaved(frame));
  }
}

// A fresh slot. Loaded models are never released, so the slots stay reachable for the rest of
// the process, as the library's own do.
ModelSlot& fresh_slot(std::string_view name) {
  static auto* slots = new std::deque<ModelSlot>;
  // emplace_back on a deque leaves references to earlier slots valid, so returned slots can be
  // kept. The deque is unguarded: call this from the test thread, as the concurrent test does
  // before starting its workers.
  return slots->emplace_back(name);
}

TEST(ModelSlot, ConcurrentFirstUsersWaitForOneLoad) {
  ModelSlot& slot = fresh_slot("corvel-s-48khz");
  const auto container = embedded_container(EnhancerModel::CorvelS);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const velx_sdk::LoadedModel*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits until all eight have arrived, so that their first get calls overlap
      // instead of finding the model already loaded.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[t] = &slot.get(container);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  }
  EXPECT_EQ(seen[0]->handle(), slot.get(container).handle());
}

std::string stop_message(ModelSlot& slot, std::span<const uint8_t> bytes) {
  return test_support::stop_message([&] { (void)slot.get(bytes); });
}

struct FailureCase {
  const char* name;
  // Offset 16 breaks the 64-byte alignment and still fits: 16 + 128 = 144 of 256 bytes. The
  // content is the same zeros as at offset 0, so the different error shows that misalignment is
  // reported ahead of bad content.
  size_t offset;  // into a zeroed 64-aligned block
  const char* debug_name;

  friend std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }
};

class FailedSlot : public testing::TestWithParam<FailureCase> {};

TEST_P(FailedSlot, StaysFailedWithoutASecondLoad) {
  const FailureCase& c = GetParam();
  alignas(64) static uint8_t junk[256] = {};
  ModelSlot& slot = fresh_slot("test-model");
  const std::span<const uint8_t> bytes(junk + c.offset, 128);
  const std::string first = stop_message(slot, bytes);
  EXPECT_NE(first.find("test-model"), std::string::npos) << first;
  EXPECT_NE(first.find(c.debug_name), std::string::npos) << first;
  // Later users see the failure, even with a valid container: no second load is tried.
  const std::string later = stop_message(slot, embedded_container(EnhancerModel::CorvelS));
  EXPECT_NE(later.find("failed before"), std::string::npos) << later;
  EXPECT_EQ(stop_message(slot, bytes), later);
  // The built-in models stay usable.
  EXPECT_NE(embedded_model(EnhancerModel::CorvelS).handle(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedSlot,
                         testing::Values(FailureCase{"Invalid", 0, "ModelInvalid"},
                                         FailureCase{"Unaligned", 16, "ModelDataUnaligned"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plugins_velora
