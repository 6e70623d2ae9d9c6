/*
 * Turns a failed call into a status code and a message buffer. Typed errors enter through
 * report_error, exceptions through report_caught, which extracts their text for report_unexpected.
 * Once a buffer is built, write_status hands it to the caller.
 */
#include "plugins_velora_ffi/call_status.h"

#include <exception>

#include "morvex/error/error.h"

namespace plugins_velora_ffi {
namespace {

constexpr std::string_view kUnknownPanic = "Unknown panic!";

void write_status(CallStatus* status, CallStatusCode code, ByteBuffer error_buf) noexcept {
  // A caller that passes no status gets no report; the buffer is not leaked.
  if (status == nullptr) {
    release_buffer(error_buf);
    return;
  }
  status->code = code;
  status->error_buf = error_buf;
}

}  // namespace

FailedArgument handle_failed_lift(std::string_view name, const ReadFailure& failure) {
  return {"Failed to convert arg '" + std::string(name) + "':\n" + failure.reason};
}

std::string caught_failure_message() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would
    // terminate the process.
    throw;
  } catch (const morvex::InternalError& error) {
    if (!error.message().empty()) return error.message();
  } catch (...) {
  }
  return std::string(kUnknownPanic);
}

void report_unexpected(CallStatus* status, std::string_view message) noexcept {
  ByteBuffer buffer;
  try {
    buffer = buffer_from(message);
  } catch (...) {
    if (status != nullptr) status->code = CALL_UNEXPECTED;
    return;
  }
  write_status(status, CALL_UNEXPECTED, buffer);
}

void report_error(CallStatus* status, const EnhancerError& error) noexcept {
  ByteBuffer buffer;
  try {
    buffer = error.lower();
  } catch (...) {
    // Still inside the handler, so report_caught can rethrow what lower() threw; the caller then
    // sees CALL_UNEXPECTED instead of CALL_ERROR.
    report_caught(status);
    return;
  }
  write_status(status, CALL_ERROR, buffer);
}

void report_caught(CallStatus* status) noexcept {
  try {
    const std::string message = caught_failure_message();
    report_unexpected(status, message);
  } catch (...) {
    // Building the message string can itself throw; the constant needs no string here.
    report_unexpected(status, kUnknownPanic);
  }
}

}  // namespace plugins_velora_ffi
