#include "morvex/error/error.h"

namespace morvex {

void stop(std::string_view message) { throw InternalError(std::string(message)); }

void check_equal(unsigned long long left, unsigned long long right) {
  if (left != right) [[unlikely]] {
    stop("assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right));
  }
}

}  // namespace morvex
