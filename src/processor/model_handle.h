#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "processor/shared.h"
#include "velora/core.h"
#include "velxmodel/deserialization/decode_error.h"
#include "velxmodel/deserialization/model_container.h"

namespace processor {

// A parsed model, shared by its handle and every processor made from it. Immutable after
// creation. The container's weights point into the caller's bytes, which it neither copies
// nor owns.
struct ModelData {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t length = 0;
  velxmodel::ModelContainer container;
};

// What model_create_from_buffer hands out: one reference to the model and its name.
struct ModelHandle {
  Shared<ModelData> model;
  std::vector<char> name;  // the container's name followed by one zero byte

  std::string_view name_view() const { return {name.data(), name.size() - 1}; }
};

// The result code of a failed parse.
ResultCode model_load_error_code(const velxmodel::ModelLoadError& error);

}  // namespace processor
