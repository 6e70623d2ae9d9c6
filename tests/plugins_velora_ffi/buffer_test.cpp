// The byte-buffer exports, called as a foreign caller calls them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

// Address 1 stands for the data of a successful empty buffer. It is compared and never read.
const uint8_t* const kEmptyDataWord = reinterpret_cast<const uint8_t*>(uintptr_t{1});

// A failed call returns this form, with null data. A successful empty buffer differs only in its
// data word, which is kEmptyDataWord.
void expect_empty(const ByteBuffer& buffer) {
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(buffer.len, 0u);
  EXPECT_EQ(buffer.data, nullptr);
}

TEST(BufferExports, AllocReturnsZeroedBytes) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  ByteBuffer buffer = lib.buffer_alloc(16, &status);
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(buffer.capacity, 16u);
  EXPECT_EQ(buffer.len, 16u);
  // take also gives the buffer back, and throws if the library refuses it.
  EXPECT_EQ(lib.take(buffer), std::vector<uint8_t>(16, 0));
}

TEST(BufferExports, EmptyAllocationsHaveANonNullDataWordAndFreeNothing) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  const ByteBuffer allocated = lib.buffer_alloc(0, &status);
  const ByteBuffer copied = lib.buffer_from_bytes({0, nullptr}, &status);
  const uint8_t byte = 7;
  // A real address with length 0 must not come back as the data word, or the library would later
  // be asked to free the caller's own byte.
  const ByteBuffer copied_empty = lib.buffer_from_bytes({0, &byte}, &status);
  for (const ByteBuffer& buffer : {allocated, copied, copied_empty}) {
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.len, 0u);
    EXPECT_EQ(buffer.data, kEmptyDataWord);
    lib.buffer_free(buffer, &status);
  }
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(status.error_buf.data, nullptr);
}

TEST(BufferExports, FromBytesCopies) {
  const FfiLibrary& lib = product_library();
  const std::vector<uint8_t> bytes = {1, 2, 3};
  CallStatus status = fresh_status();
  ByteBuffer buffer = lib.buffer_from_bytes({3, bytes.data()}, &status);
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(buffer.capacity, 3u);
  // A different address shows that the library owns its copy, so freeing the buffer leaves the
  // vector intact.
  EXPECT_NE(buffer.data, bytes.data());
  EXPECT_EQ(lib.take(buffer), bytes);
}

TEST(BufferExports, RefusedForeignBytes) {
  const FfiLibrary& lib = product_library();
  const uint8_t byte = 0;
  struct Case {
    ForeignBytes bytes;
    const char* message;
  };
  // The two negative lengths come with a valid pointer, so only the length can be the reason for
  // the refusal. The last case turns this round: a plain length with no pointer.
  for (const Case& c : {Case{{-1, &byte}, "bytes length negative or overflowed"},
                        Case{{std::numeric_limits<int32_t>::min(), &byte}, "bytes length negative or overflowed"},
                        Case{{5, nullptr}, "null ForeignBytes had non-zero length"}}) {
    SCOPED_TRACE(c.bytes.len);
    CallStatus status = fresh_status();
    expect_empty(lib.buffer_from_bytes(c.bytes, &status));
    EXPECT_EQ(status.code, kUnexpected);
    EXPECT_EQ(take_message(lib, status), c.message);
  }
}

TEST(BufferExports, ReserveKeepsTheBytes) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  // The second argument counts bytes beyond len, not the total: 3 used plus 10 more needs a
  // capacity of at least 13. The call takes over the buffer passed in, so only the returned one
  // may be used afterwards.
  ByteBuffer grown = lib.buffer_reserve(lib.buffer({1, 2, 3}), 10, &status);
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(grown.len, 3u);
  EXPECT_GE(grown.capacity, 13u);
  // A capacity that already suffices keeps the buffer where it is.
  const ByteBuffer same = lib.buffer_reserve(grown, grown.capacity - grown.len, &status);
  EXPECT_EQ(status.code, kSuccess);
  // The request was exactly the spare room, the largest that needs no growth. With capacity 13 and
  // len 3 it is 10.
  EXPECT_EQ(same.data, grown.data);
  EXPECT_EQ(same.capacity, grown.capacity);
  // grown and same name one allocation, so just one of them is given back.
  EXPECT_EQ(lib.take(same), (std::vector<uint8_t>{1, 2, 3}));

  // The empty buffer has a data word of 1 and no allocation behind it, so reserve has to make a
  // new one rather than grow the old.
  ByteBuffer from_empty = lib.buffer_reserve(lib.buffer({}), 5, &status);
  EXPECT_EQ(status.code, kSuccess);
  EXPECT_EQ(from_empty.len, 0u);
  EXPECT_GE(from_empty.capacity, 5u);
  lib.buffer_free(from_empty, &status);
  EXPECT_EQ(status.code, kSuccess);
}

TEST(BufferExports, SizesThatCannotBeAllocatedAreInternalFailures) {
  const FfiLibrary& lib = product_library();
  CallStatus status = fresh_status();
  expect_empty(lib.buffer_alloc(std::numeric_limits<uint64_t>::max(), &status));
  EXPECT_EQ(status.code, kUnexpected);
  EXPECT_NE(take_message(lib, status).find("cannot allocate"), std::string::npos);

  // The buffer was handed over: it is freed even though the call fails.
  status = fresh_status();
  // Adding 3 to 2^64 - 2 passes the 64-bit range and would wrap to 1, which the existing capacity
  // would seem to satisfy. The overflow has to be detected before the sizes are compared.
  expect_empty(lib.buffer_reserve(lib.buffer({1, 2, 3}), std::numeric_limits<uint64_t>::max() - 1, &status));
  EXPECT_EQ(status.code, kUnexpected);
  EXPECT_NE(take_message(lib, status).find("capacity overflow"), std::string::npos);
}

// The three inconsistent forms of a buffer, which free and reserve refuse without freeing.
struct InconsistentCase {
  const char* name;
  uint64_t capacity;
  uint64_t len;
  // When true, the case borrows the data pointer of a real two-byte buffer; otherwise its pointer
  // is null.
  bool with_data;
  const char* message;
};

// The third row breaks two rules at once and expects the capacity message, which fixes the order
// of the checks: capacity before length.
const InconsistentCase kInconsistent[] = {
    {"len over capacity", 2, 5, true, "ByteBuffer length exceeds its capacity"},
    {"null with capacity", 5, 0, false, "ByteBuffer has a null data pointer and a non-zero capacity"},
    {"null with capacity and len", 5, 5, false, "ByteBuffer has a null data pointer and a non-zero capacity"},
    {"null with len", 0, 5, false, "ByteBuffer has a null data pointer and a non-zero length"},
};

TEST(BufferExports, InconsistentBuffersAreRefusedAndLeftAlone) {
  const FfiLibrary& lib = product_library();
  for (const InconsistentCase& c : kInconsistent) {
    SCOPED_TRACE(c.name);
    const ByteBuffer real = lib.buffer({9, 9});
    // bad only borrows the pointer, and real stays the owner. In the first row the capacity of 2
    // is true to the allocation and only the length of 5 is wrong.
    const ByteBuffer bad{c.capacity, c.len, c.with_data ? real.data : nullptr};

    CallStatus status = fresh_status();
    lib.buffer_free(bad, &status);
    EXPECT_EQ(status.code, kUnexpected);
    EXPECT_EQ(take_message(lib, status), c.message);

    status = fresh_status();
    // Reserve normally takes over its buffer, but a refused one stays with the caller, which is
    // why real can still be taken below.
    expect_empty(lib.buffer_reserve(bad, 1, &status));
    EXPECT_EQ(status.code, kUnexpected);
    EXPECT_EQ(take_message(lib, status), c.message);

    // Still intact and owned by the caller (a double free would show under the sanitizer).
    EXPECT_EQ(lib.take(real), (std::vector<uint8_t>{9, 9}));
  }
}

TEST(BufferExports, ANullStatusIsNeverWritten) {
  const FfiLibrary& lib = product_library();
  lib.buffer_free(lib.buffer({1}), nullptr);
  // Without a status the empty return value is the only sign of failure, and the call must still
  // return normally.
  expect_empty(lib.buffer_alloc(std::numeric_limits<uint64_t>::max(), nullptr));
}

}  // namespace
}  // namespace ffi_test
