/*
 * Checks how integer status codes become error values with a kind, a message and a debug name. A
 * table drives one test over the codes that yield an error, while 0, which means success, and 1,
 * which stops the call, have tests of their own because neither returns an error.
 */
#include "velx_sdk/error/sdk_error.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/stop_message.h"

namespace velx_sdk {
namespace {

// One code with all that its error must report. Only the code is printed for a failing case, which
// is enough to find the row.
struct ErrorCase {
  int32_t code;
  SdkError::Kind kind;
  const char* debug_name;
  const char* message;

  friend std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << "code " << c.code;
  }
};

class SdkErrorTable : public testing::TestWithParam<ErrorCase> {};

TEST_P(SdkErrorTable, CodeGivesVariantMessageAndDebugText) {
  const ErrorCase& c = GetParam();
  const Status status = handle_error(c.code);
  // A fatal check, because the lines below dereference the status and an empty one holds no error.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->kind(), c.kind);
  EXPECT_EQ(status->code(), c.code);
  EXPECT_EQ(status->message(), c.message);
  EXPECT_EQ(status->debug_name(), c.debug_name);
  // Both ways of building an error must agree, so that callers can compare a returned status with
  // one made from a code.
  EXPECT_EQ(*status, SdkError::from_code(c.code));
}

using K = SdkError::Kind;
// The unknown codes sit next to known ones, such as 6 between 5 and 7, or 105 just after 104, to
// catch a range test used in place of exact matches. INT32_MIN has no positive counterpart in 32
// bits, so its text must not depend on negating it.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, SdkErrorTable,
    testing::Values(
        ErrorCase{2, K::ParameterOutOfRange, "ParameterOutOfRange",
                  "Parameter value is outside the acceptable range. Check documentation for valid "
                  "values."},
        ErrorCase{3, K::ModelNotInitialized, "ModelNotInitialized",
                  "Model must be initialized before calling this operation. Call "
                  "`Processor::initialize` first."},
        ErrorCase{4, K::AudioConfigUnsupported, "AudioConfigUnsupported",
                  "Audio configuration (samplerate, num_channels, num_frames) is not supported by "
                  "the model"},
        ErrorCase{5, K::AudioConfigMismatch, "AudioConfigMismatch",
                  "Audio buffer configuration differs from the one provided during "
                  "initialization"},
        ErrorCase{7, K::Internal, "Internal", "Internal error occurred. Contact support."},
        ErrorCase{8, K::ParameterFixed, "ParameterFixed",
                  "The requested parameter is read-only for this model type and cannot be "
                  "modified."},
        ErrorCase{100, K::ModelInvalid, "ModelInvalid",
                  "The model file is invalid or corrupted. Verify the file is correct."},
        ErrorCase{101, K::ModelVersionUnsupported, "ModelVersionUnsupported",
                  "The model file version is not compatible with this SDK version."},
        ErrorCase{102, K::ModelFilePathInvalid, "ModelFilePathInvalid",
                  "The path to the model file is invalid"},
        ErrorCase{103, K::FileSystemError, "FileSystemError",
                  "The model file cannot be opened due to a filesystem error. Verify that the "
                  "file exists."},
        ErrorCase{104, K::ModelDataUnaligned, "ModelDataUnaligned",
                  "The model data is not aligned to 64 bytes."},
        // Every other non-zero code, negative ones included, is Unknown carrying the code.
        ErrorCase{9, K::Unknown, "Unknown(9)", "Unknown error code: 9"},
        ErrorCase{-3, K::Unknown, "Unknown(-3)", "Unknown error code: -3"},
        ErrorCase{6, K::Unknown, "Unknown(6)", "Unknown error code: 6"},
        ErrorCase{105, K::Unknown, "Unknown(105)", "Unknown error code: 105"},
        ErrorCase{-1, K::Unknown, "Unknown(-1)", "Unknown error code: -1"},
        ErrorCase{INT32_MIN, K::Unknown, "Unknown(-2147483648)",
                  "Unknown error code: -2147483648"}));

TEST(HandleError, ZeroIsSuccess) { EXPECT_FALSE(handle_error(0).has_value()); }

TEST(HandleError, NullPointerCodeStopsTheCall) {
  // The result is discarded because the call should stop before returning. Only part of the
  // message is matched, so its other wording may change.
  const std::string message = test_support::stop_message([] { (void)handle_error(1); });
  EXPECT_NE(message.find("null pointer"), std::string::npos) << message;
}

TEST(HandleError, UnknownErrorsCompareByCode) {
  EXPECT_EQ(SdkError::from_code(9), SdkError::from_code(9));
  // Both errors have the kind Unknown, so equality must look at the carried code as well.
  EXPECT_NE(SdkError::from_code(9), SdkError::from_code(-3));
}

}  // namespace
}  // namespace velx_sdk
