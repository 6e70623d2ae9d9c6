/*
 * Turns failed checks into exceptions: stop_index and check_equal word their message and pass it
 * to stop, which copies the text into the InternalError it throws.
 */
#include "morvex/error/error.h"

namespace morvex {

void stop(std::string_view message) { throw InternalError(std::string(message)); }

void stop_index(unsigned long long offset, unsigned long long len) {
  stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
       std::to_string(offset));
}

void check_equal(unsigned long long left, unsigned long long right) {
  if (left != right) [[unlikely]] {
    stop("assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right));
  }
}

}  // namespace morvex
