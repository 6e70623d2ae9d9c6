#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plugins_velora_ffi/native_buffer/byte_buffer.h"
#include "plugins_velora_ffi/records.h"

namespace plugins_velora_ffi {

// An argument that could not be read: the call was not carried out.
struct FailedArgument {
  std::string message;
};

// The result of an export's body, apart from internal failures, which travel as exceptions.
template <class T>
using Outcome = std::variant<T, EnhancerError, FailedArgument>;

// The outcome for an argument named `name` whose buffer could not be read.
FailedArgument handle_failed_lift(std::string_view name, const ReadFailure& failure);

// The text of the exception being handled: an internal failure's own message, or
// "Unknown panic!" for one without text and for anything else. Call only inside a handler.
std::string caught_failure_message();

// Write code and error_buf of a failed call. None of them throws: if the message buffer
// cannot be built, the code is still written and error_buf is left as the caller set it.
void report_error(CallStatus* status, const EnhancerError& error) noexcept;
void report_unexpected(CallStatus* status, std::string_view message) noexcept;
void report_caught(CallStatus* status) noexcept;

// Runs one export's body and fills the status; nothing escapes. The body yields an
// Outcome<T>; on any failure the export returns `failure_value`.
template <class T, class Body>
T call_with_status(CallStatus* status, T failure_value, Body&& body) noexcept {
  try {
    Outcome<T> outcome = std::forward<Body>(body)();
    if (T* value = std::get_if<T>(&outcome)) return std::move(*value);
    if (const auto* error = std::get_if<EnhancerError>(&outcome)) {
      report_error(status, *error);
    } else {
      report_unexpected(status, std::get<FailedArgument>(outcome).message);
    }
  } catch (...) {
    report_caught(status);
  }
  return failure_value;
}

}  // namespace plugins_velora_ffi
