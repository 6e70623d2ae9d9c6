#include "morvex/error/error.h"

namespace morvex {

void stop(std::string_view message) { throw InternalError(std::string(message)); }

}  // namespace morvex
