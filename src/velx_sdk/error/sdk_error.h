#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velx_sdk {

// A non-zero result code of the core, other than NullPointer, as an error with a fixed message.
class SdkError {
 public:
  // One variant per result code from 2 upwards (the value is the code), and Unknown for every
  // other non-zero code.
  enum class Kind : int32_t {
    ParameterOutOfRange = 2,
    ModelNotInitialized = 3,
    AudioConfigUnsupported = 4,
    AudioConfigMismatch = 5,
    Internal = 7,
    ParameterFixed = 8,
    ModelInvalid = 100,
    ModelVersionUnsupported = 101,
    ModelFilePathInvalid = 102,
    FileSystemError = 103,
    ModelDataUnaligned = 104,
    Unknown = -1,
  };

  // The error of a non-zero code. Code 1 (NullPointer) stops the call: the wrapper never passes
  // a null pointer, so the core reporting one is a defect of the wrapper.
  static SdkError from_code(int32_t code);

  Kind kind() const;
  // The core's code (for Unknown, the code it carries).
  int32_t code() const { return code_; }
  // The display message.
  std::string message() const;
  // The variant's name; for Unknown the name followed by the code in parentheses.
  std::string debug_name() const;

  bool operator==(const SdkError&) const = default;

 private:
  explicit SdkError(int32_t code) : code_(code) {}
  int32_t code_;
};

// Empty on success, else the error of a call that returns nothing else.
using Status = std::optional<SdkError>;

// The value of a call that can fail, or its error.
template <class T>
using Result = std::variant<T, SdkError>;

// Success for 0; the error of any other code (code 1 stops the call, see SdkError::from_code).
Status handle_error(int32_t code);

namespace detail {

// Stops the call when a core function reported success without writing its out-parameter.
void check_created(const void* out);

// Stops the call unless `code` is a success: for the core calls that have no error result.
void check_success(int32_t code);

}  // namespace detail

}  // namespace velx_sdk
