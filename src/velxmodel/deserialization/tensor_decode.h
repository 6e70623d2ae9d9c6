#pragma once

#include <cstdint>

#include "morvex/tensor/tensor.h"
#include "velxmodel/deserialization/reader.h"

namespace velxmodel {

// The weight region that tensor records address: `len` bytes from `start`.
struct TensorRegion {
  const uint8_t* start = nullptr;
  uint64_t len = 0;
};

// The per-thread slot that binds tensor records to the weight region of the container being
// decoded. It is set only while a definition is decoded. Thread-local storage holds plain values
// only, so it needs no destructor on any toolchain.
class TensorDecodeContext {
 public:
  static bool is_set();
  static TensorRegion region();  // stops the call when unset
};

// Sets the context for its lifetime; stops the call with "tensor decode context already in use"
// when this thread's context is already set. Clears it on every path out of the scope.
class TensorDecodeScope {
 public:
  explicit TensorDecodeScope(TensorRegion region);
  ~TensorDecodeScope();
  TensorDecodeScope(const TensorDecodeScope&) = delete;
  TensorDecodeScope& operator=(const TensorDecodeScope&) = delete;
};

// Reads one tensor record and returns a Borrowed view of its elements in the context's region;
// no byte is copied. On failure the reader holds the error and the result is an empty tensor.
// Beyond the offset checks it refuses a rank outside 1..4, and shape and strides that reach an
// element at or beyond the tensor's length or count more elements than it holds ("Tensor shape
// exceeds its data"), so no record can lead a kernel outside the weight region.
morvex::Tensor decode_tensor(ByteReader& reader);

}  // namespace velxmodel
