#pragma once

#include <functional>
#include <string>

#include "morvex/error/error.h"

namespace test_support {

// The message of the morvex::InternalError that f stops with, or "<no stop>".
inline std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const morvex::InternalError& e) {
    return e.message();
  }
  return "<no stop>";
}

}  // namespace test_support
