/*
 * Turns a byte buffer into a model handle, testing the result code before the pointer it delivers.
 */
#include "velx_sdk/model/loaded_model.h"

namespace velx_sdk {

Result<LoadedModel> LoadedModel::from_buffer(const uint8_t* bytes, uint64_t length) {
  ModelHandle* out = nullptr;
  if (Status error = handle_error(model_create_from_buffer(&out, bytes, length))) return *error;
  detail::check_created(out);
  return LoadedModel(out);
}

}  // namespace velx_sdk
