#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace morvex {

// A broken internal invariant. It carries the fixed message of the check that failed and
// travels up to the exported functions, which report it to the foreign caller.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Stops the current call with `message`.
[[noreturn]] void stop(std::string_view message);

// Stops the call unless `condition` holds.
inline void check(bool condition, std::string_view message) {
  if (!condition) [[unlikely]] stop(message);
}

// Stops the call with the index-out-of-bounds message naming `len` and `offset`. Out of line so
// that the check below stays small enough to inline into element loops.
[[noreturn]] void stop_index(unsigned long long offset, unsigned long long len);

// Stops the call unless `offset < len`: the bound every kernel checks before touching memory.
inline void check_index(unsigned long long offset, unsigned long long len) {
  if (offset >= len) [[unlikely]] stop_index(offset, len);
}

// Stops the call unless `left == right`, naming both values the way an equality assertion
// reports them (used where two block or buffer lengths must agree).
void check_equal(unsigned long long left, unsigned long long right);

}  // namespace morvex
