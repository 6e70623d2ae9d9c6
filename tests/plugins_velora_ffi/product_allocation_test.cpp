// The shipped library allocates nothing on the heap for a frame that it processes, with a
// built-in model whose network runs in full.
//
// The counter is this program's global operator new. It sees the library's allocations only
// where the library reaches operator new through the dynamic linker, which binds it to this
// program's definition: so on an ELF system, where the library uses the shared C++ runtime.
// A DLL that carries its own static copy of the runtime (the Windows build) allocates past it.
// A refused frame, whose error text the library allocates, shows which case holds here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_library.h"
#include "support/alloc_counter.h"

namespace ffi_test {
namespace {

struct AllocationCase {
  int32_t model;  // the interface's number: 1 PellinL, 2 CorvelS, 3 CorvelL
  uint32_t sample_rate;
  uint16_t num_channels;
};

std::ostream& operator<<(std::ostream& out, const AllocationCase& c) {
  return out << "model " << c.model << " at " << c.sample_rate << " Hz, " << c.num_channels << " channels";
}

class ProductAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(ProductAllocation, ProcessingAFrameAllocatesNothing) {
  const FfiLibrary& lib = product_library();
  const AllocationCase& c = GetParam();
  const uint32_t frames = c.sample_rate / 100;
  const Settings settings{.sample_rate = c.sample_rate, .num_channels = c.num_channels,
                          .samples_per_channel = frames, .model = c.model};
  CallStatus status = fresh_status();
  const uint64_t handle = lib.enhancer_new(lib.buffer(settings.bytes()), &status);
  ASSERT_EQ(take_result(lib, status), (CallResult{kSuccess, ""}));
  std::vector<float> frame(size_t{frames} * c.num_channels, 0.1f);
  const std::vector<uint8_t> whole = Wire{}.audio(frame.data(), frame.size()).bytes;
  const std::vector<uint8_t> cut = Wire{}.audio(frame.data(), frame.size() - 1).bytes;

  // The argument buffers and the clones are made before counting: a caller makes them.
  const ByteBuffer refused = lib.buffer(cut);
  const uint64_t refused_clone = lib.clone(handle);
  test_support::AllocationScope refusal;
  lib.process(refused_clone, refused, &status);
  const size_t refusal_allocations = refusal.count();
  EXPECT_EQ(take_result(lib, status).code, kError);
  status = fresh_status();  // a success leaves the status as the caller set it
  if (refusal_allocations == 0) {
    lib.free(handle, &status);
    GTEST_SKIP() << "the library's allocations do not reach this program's operator new";
  }

  // The first frames run the network with its state fresh; the counted ones run it as every
  // later frame does.
  for (int i = 0; i < 2; ++i) lib.process(lib.clone(handle), lib.buffer(whole), &status);
  ASSERT_EQ(take_result(lib, status), (CallResult{kSuccess, ""}));
  const ByteBuffer first = lib.buffer(whole);
  const ByteBuffer second = lib.buffer(whole);
  const uint64_t first_clone = lib.clone(handle);
  const uint64_t second_clone = lib.clone(handle);
  test_support::AllocationScope scope;
  lib.process(first_clone, first, &status);
  lib.process_with_vad(second_clone, second, &status);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(take_result(lib, status), (CallResult{kSuccess, ""}));
  lib.free(handle, &status);
}

// A model at its own rate, and a 48 kHz model at a 16 kHz host (its upper bins zero-filled).
INSTANTIATE_TEST_SUITE_P(BuiltinModels, ProductAllocation,
                         ::testing::Values(AllocationCase{3, 48000, 2}, AllocationCase{2, 16000, 1}));

}  // namespace
}  // namespace ffi_test
