#pragma once

#include <cstdint>

#include "velora/core.h"
#include "velx_sdk/error/sdk_error.h"

namespace velx_sdk {

// A parsed model container. It has no release: a loaded model lives until the process ends, so
// copies may be handed around freely.
class LoadedModel {
 public:
  // Parses the container at `bytes` in place. The bytes must stay valid and unchanged at their
  // address for the rest of the process.
  static Result<LoadedModel> from_buffer(const uint8_t* bytes, uint64_t length);

  const ModelHandle* handle() const { return handle_; }

 private:
  explicit LoadedModel(ModelHandle* handle) : handle_(handle) {}
  ModelHandle* handle_;  // never null
};

}  // namespace velx_sdk
