/*
 * Checks which result code a buffer of container bytes gets when a handle is created from it, and
 * what a successful handle holds. Table cases build a valid container, damage or shift it, and
 * compare the code and the out parameter. A handle points into the caller's bytes instead of
 * copying them, so tests that obtain one pass the buffer on to be kept for the rest of the
 * process. A last test maps load errors to codes directly, without a container.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model_fixtures.h"
#include "processor/model_handle.h"
#include "velora/core.h"

namespace {

using processor_test::create_model;
using processor_test::identity_container;

// The bytes come from a function, so a container is built when its case runs and not while the
// cases are being registered.
struct ModelCase {
  const char* name;
  std::function<model_writer::AlignedBuffer()> bytes;
  std::uint64_t offset;  // where the container starts inside the buffer
  std::int64_t length;   // bytes passed; -1 for the whole container
  ResultCode expected;
};

std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

class ModelCreateTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelCreateTest, GivesTheCodeOfTheFirstFault) {
  const ModelCase& c = GetParam();
  const model_writer::AlignedBuffer container = c.bytes();
  // The buffer itself starts aligned, so the offset alone decides whether the container is.
  model_writer::AlignedBuffer buffer(container.size() + c.offset);
  std::memcpy(buffer.data() + c.offset, container.data(), container.size());
  const std::uint64_t length = c.length < 0 ? container.size() : static_cast<std::uint64_t>(c.length);

  // This marker is only compared, never dereferenced. Unlike null, it tells an out parameter left
  // alone from one that was cleared.
  ModelHandle* const untouched = reinterpret_cast<ModelHandle*>(std::uintptr_t{0x40});
  ModelHandle* handle = untouched;
  EXPECT_EQ(model_create_from_buffer(&handle, buffer.data() + c.offset, length), c.expected);
  if (c.expected != ResultCode_Success) {
    EXPECT_EQ(handle, untouched);
  } else {
    EXPECT_NE(handle, untouched);
    processor_test::keep(handle, std::move(buffer));
  }
}

model_writer::AlignedBuffer valid() { return identity_container("corvel-test"); }

model_writer::AlignedBuffer version_2() {
  model_writer::AlignedBuffer b = valid();
  // Only this byte changes and no checksum is recomputed; the case still expects the version code
  // and not ModelInvalid.
  b.data()[7] = 2;  // the version, after the header length and the magic
  return b;
}

model_writer::AlignedBuffer bad_magic() {
  model_writer::AlignedBuffer b = valid();
  b.data()[2] ^= 0xff;
  return b;
}

// The explicit length 5 keeps the bytes after the zero; without it the string would end at "ab".
// Names are stored zero-terminated, so an inner zero would cut them short for a C reader.
model_writer::AlignedBuffer name_with_zero() { return identity_container(std::string("ab\0cd", 5)); }

// Alignment is judged before content: zero bytes at offset 8 give ModelDataUnaligned, while zero
// bytes at offset 0 give ModelInvalid.
INSTANTIATE_TEST_SUITE_P(
    Codes, ModelCreateTest,
    ::testing::Values(ModelCase{"valid", valid, 0, -1, ResultCode_Success},
                      ModelCase{"valid_at_16_past_64", valid, 16, -1, ResultCode_ModelDataUnaligned},
                      ModelCase{"empty_aligned", valid, 0, 0, ResultCode_ModelInvalid},
                      ModelCase{"empty_unaligned", valid, 8, 0, ResultCode_ModelDataUnaligned},
                      ModelCase{"truncated", valid, 0, 100, ResultCode_ModelInvalid},
                      ModelCase{"bad_magic", bad_magic, 0, -1, ResultCode_ModelInvalid},
                      ModelCase{"version_2", version_2, 0, -1, ResultCode_ModelVersionUnsupported},
                      ModelCase{"name_with_zero_byte", name_with_zero, 0, -1,
                                ResultCode_ModelInvalid}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST(ModelCreate, NullArgumentsLeaveTheOutParameter) {
  const model_writer::AlignedBuffer bytes = valid();
  ModelHandle* handle = nullptr;
  EXPECT_EQ(model_create_from_buffer(nullptr, bytes.data(), bytes.size()), ResultCode_NullPointer);
  EXPECT_EQ(model_create_from_buffer(&handle, nullptr, bytes.size()), ResultCode_NullPointer);
  EXPECT_EQ(handle, nullptr);
}

TEST(ModelCreate, HandleHoldsTheTerminatedNameAndItsOwnModel) {
  model_writer::AlignedBuffer bytes = valid();
  // Taken before the buffer is moved into the kept list, because `bytes` can't be used for the
  // checks afterwards.
  const std::uint8_t* const start = bytes.data();
  const std::uint64_t length = bytes.size();
  ModelHandle* first = nullptr;
  ModelHandle* second = nullptr;
  ASSERT_EQ(model_create_from_buffer(&first, start, length), ResultCode_Success);
  ASSERT_EQ(model_create_from_buffer(&second, start, length), ResultCode_Success);
  processor_test::keep(first, std::move(bytes));
  // Both handles read the same bytes, which the entry for the first one already owns, so this
  // entry carries an empty buffer.
  processor_test::keep(second, {});
  EXPECT_EQ(first->name, (std::vector<char>{'c', 'o', 'r', 'v', 'e', 'l', '-', 't', 'e', 's', 't', '\0'}));
  EXPECT_EQ(first->name_view(), "corvel-test");
  // Each handle has its own decoded container, even over shared bytes.
  EXPECT_NE(&first->model->container, &second->model->container);
  EXPECT_EQ(first->model->bytes, start);
  EXPECT_EQ(first->model->length, length);
  EXPECT_EQ(first->model.strong_count(), 1u);

  ModelHandle* empty = create_model(identity_container(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->name, std::vector<char>{'\0'});
}

// Only a wrong version and a wrong alignment have codes of their own; the five other kinds tried
// here all become ModelInvalid. The numbers passed to the error constructors play no part in the
// mapping.
TEST(ModelCreate, LoadErrorKindsMapToTheirCodes) {
  using E = velxmodel::ModelLoadError;
  EXPECT_EQ(processor::model_load_error_code(E::unsupported_version(1, 2)),
            ResultCode_ModelVersionUnsupported);
  EXPECT_EQ(processor::model_load_error_code(E::unaligned(64)), ResultCode_ModelDataUnaligned);
  for (const E& e : {E::from(velxmodel::DecodeError::unexpected_end(1)), E::bad_magic(),
                     E::length_mismatch(1, 2), E::header_checksum_mismatch(),
                     E::payload_checksum_mismatch()}) {
    EXPECT_EQ(processor::model_load_error_code(e), ResultCode_ModelInvalid);
  }
}

}  // namespace
