/*
 * Turns a caller's buffer into a handle: the bytes are parsed, a failed parse is mapped to a
 * result code, and the name is checked before the handle is allocated. `*out` is written only on
 * success, so a failing call leaves it as it was.
 */
#include "processor/model_handle.h"

#include <algorithm>
#include <utility>

namespace processor {

ResultCode model_load_error_code(const velxmodel::ModelLoadError& error) {
  using Kind = velxmodel::ModelLoadError::Kind;
  switch (error.kind) {
    case Kind::UnsupportedVersion:
      return ResultCode_ModelVersionUnsupported;
    case Kind::Unaligned:
      return ResultCode_ModelDataUnaligned;
    default:
      return ResultCode_ModelInvalid;
  }
}

}  // namespace processor

using processor::ModelData;
using processor::Shared;

extern "C" ResultCode model_create_from_buffer(ModelHandle** out, const std::uint8_t* bytes,
                                               std::uint64_t length) {
  if (out == nullptr || bytes == nullptr) return ResultCode_NullPointer;
  auto parsed = velxmodel::ModelContainer::parse(bytes, length);
  if (!parsed.ok()) return processor::model_load_error_code(parsed.error());
  const std::string& name = parsed.value().name;
  // The name travels as a zero-terminated string, so it must not hold a zero byte itself.
  if (std::find(name.begin(), name.end(), '\0') != name.end()) return ResultCode_ModelInvalid;

  auto* handle = new processor::ModelHandle{};
  // `name` refers into `parsed`, so it has to be copied out before the container is moved from
  // below.
  handle->name.assign(name.begin(), name.end());
  handle->name.push_back('\0');
  // The model keeps the bare pointer, so the bytes must outlive every holder of the model, not
  // just this handle.
  handle->model = Shared<ModelData>::make(ModelData{bytes, length, std::move(parsed.value())});
  *out = handle;
  return ResultCode_Success;
}
